// Preloaded beside libfaketime in the calendar runs, ahead of it. libfaketime
// moves the clocks a process reads, but it does not know the clock-taking
// waits that glibc added later (pthread_cond_clockwait, sem_clockwait, which
// libstdc++'s condition variables and semaphores use) nor the futex waits
// libstdc++'s futures and atomic waits make through syscall(): their absolute
// deadlines, read on the moved clock, would reach the kernel as dates years
// away or long past. And its own timerfd_settime gets absolute deadlines wrong
// in both directions: a timer set for "now" or a second ahead on the moved
// clock never fires. Boost.Asio's reactor sets its timer file that way
// whenever a timer is already due, after which none of its timers fires again.
// Each wait here turns its deadline back into the real clock's terms.
//
// Any thread may be the first to call in, so the functions found in glibc are
// stored atomically. They are glibc's own (looked up in libc itself, past
// every preloaded library): the real clock read, and the waits this library
// stands in for.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>

#if !defined(__x86_64__)
#error "the syscall() stand-in below is written for x86-64"
#endif

#define VORN_STRINGIFY_(x) #x
#define VORN_STRINGIFY(x) VORN_STRINGIFY_(x)

static const long kNanosPerSecond = 1000000000L;
static const time_t kLatest = (time_t)INTMAX_MAX;

// glibc's own function `name`, found once.
static void* libc_function(void** slot, const char* name) {
  void* found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    found = libc != NULL ? dlsym(libc, name) : NULL;
    __atomic_store_n(slot, found, __ATOMIC_RELEASE);
  }
  return found;
}

typedef int (*ClockRead)(clockid_t, struct timespec*);
static void* real_clock_read;

// The deadline on `clock` as the kernel counts it: the time left on the moved
// clock (read through libfaketime), added to the real clock (glibc's own).
// Sums that would pass the largest time saturate there: a wait for
// time_point::max() stays a wait without end.
static struct timespec real_deadline(clockid_t clock, const struct timespec* moved_deadline) {
  struct timespec moved_now;
  struct timespec real_now;
  clock_gettime(clock, &moved_now);
  ((ClockRead)libc_function(&real_clock_read, "clock_gettime"))(clock, &real_now);
  const struct timespec latest = {kLatest, kNanosPerSecond - 1};
  time_t left_seconds = 0;
  if (__builtin_sub_overflow(moved_deadline->tv_sec, moved_now.tv_sec, &left_seconds)) {
    return moved_deadline->tv_sec > moved_now.tv_sec ? latest : real_now;
  }
  long left_nanos = moved_deadline->tv_nsec - moved_now.tv_nsec;
  if (left_nanos < 0) {
    left_nanos += kNanosPerSecond;
    --left_seconds;
  }
  if (left_seconds < 0) return real_now;  // already past
  struct timespec out;
  if (__builtin_add_overflow(real_now.tv_sec, left_seconds, &out.tv_sec)) return latest;
  out.tv_nsec = real_now.tv_nsec + left_nanos;
  if (out.tv_nsec >= kNanosPerSecond) {
    out.tv_nsec -= kNanosPerSecond;
    if (out.tv_sec == kLatest) return latest;
    ++out.tv_sec;
  }
  return out;
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline) {
  static void* next;
  typedef int (*Wait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  const struct timespec real = real_deadline(clock, deadline);
  return ((Wait)libc_function(&next, "pthread_cond_clockwait"))(cond, mutex, clock, &real);
}

int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* deadline) {
  static void* next;
  typedef int (*Wait)(sem_t*, clockid_t, const struct timespec*);
  const struct timespec real = real_deadline(clock, deadline);
  return ((Wait)libc_function(&next, "sem_clockwait"))(sem, clock, &real);
}

// The clock a timer file counts on, from the kernel's record of it.
static clockid_t timer_file_clock(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  FILE* info = fopen(path, "re");
  int clock = CLOCK_MONOTONIC;
  if (info == NULL) return clock;
  char line[128];
  while (fgets(line, sizeof line, info) != NULL) {
    if (sscanf(line, "clockid: %d", &clock) == 1) break;
  }
  fclose(info);
  return (clockid_t)clock;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old_value) {
  static void* next;
  typedef int (*Set)(int, int, const struct itimerspec*, struct itimerspec*);
  struct itimerspec real = *value;
  const int armed = value->it_value.tv_sec != 0 || value->it_value.tv_nsec != 0;
  if ((flags & TFD_TIMER_ABSTIME) && armed) real.it_value = real_deadline(timer_file_clock(fd), &value->it_value);
  return ((Set)libc_function(&next, "timerfd_settime"))(fd, flags, &real, old_value);
}

// syscall() itself, below, reads no argument a call did not pass: a futex wait
// with an absolute deadline (FUTEX_WAIT_BITSET, whose callers pass all six)
// goes to vorn_futex_wait_bitset; every other call jumps on to glibc's
// syscall() with its registers and stack as they came.
__attribute__((visibility("hidden"), used)) void* vorn_next_syscall;

__attribute__((visibility("hidden"), used)) void* vorn_find_syscall(void) {
  return libc_function(&vorn_next_syscall, "syscall");
}

typedef long (*Syscall)(long, ...);

__attribute__((visibility("hidden"), used)) long vorn_futex_wait_bitset(long number, long word, long op, long value,
                                                                        long deadline, long word2, long bitset) {
  // The deadline is on the real-time clock when asked for, on the monotonic one otherwise.
  const clockid_t clock = (op & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
  const struct timespec real = real_deadline(clock, (const struct timespec*)deadline);
  return ((Syscall)vorn_find_syscall())(number, word, op, value, (long)&real, word2, bitset);
}

// Arguments as the x86-64 calling convention has them: the number in rdi,
// the futex word's op in rdx, its deadline in r8.
__asm__(".text\n"
        ".globl syscall\n"
        ".type syscall, @function\n"
        "syscall:\n"
        "  cmpq $" VORN_STRINGIFY(SYS_futex) ", %rdi\n"
        "  jne 1f\n"
        "  movl %edx, %eax\n"
        "  andl $" VORN_STRINGIFY(FUTEX_CMD_MASK) ", %eax\n"
        "  cmpl $" VORN_STRINGIFY(FUTEX_WAIT_BITSET) ", %eax\n"
        "  jne 1f\n"
        "  testq %r8, %r8\n"
        "  jz 1f\n"
        "  jmp vorn_futex_wait_bitset\n"
        "1:\n"
        "  movq vorn_next_syscall(%rip), %rax\n"
        "  testq %rax, %rax\n"
        "  jz 2f\n"
        "  jmp *%rax\n"
        "2:\n"  // first call: find it, keeping the arguments
        "  pushq %rdi\n"
        "  pushq %rsi\n"
        "  pushq %rdx\n"
        "  pushq %rcx\n"
        "  pushq %r8\n"
        "  pushq %r9\n"
        "  subq $8, %rsp\n"
        "  call vorn_find_syscall\n"
        "  addq $8, %rsp\n"
        "  popq %r9\n"
        "  popq %r8\n"
        "  popq %rcx\n"
        "  popq %rdx\n"
        "  popq %rsi\n"
        "  popq %rdi\n"
        "  jmp *%rax\n"
        ".size syscall, .-syscall\n");
