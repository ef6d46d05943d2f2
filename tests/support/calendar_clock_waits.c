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
// Any thread may be the first to call in, so the functions found past this
// library are stored atomically; finding one must not allocate (a process's
// own allocator may reach syscall() before anything is set up). The real
// clock and the real timer files are reached by their system calls directly:
// libfaketime, which comes after this library in the preload list, stands in
// for the library functions of both.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>

#if !defined(__x86_64__)
#error "the syscall() stand-in below is written for x86-64"
#endif

#define VORN_STRINGIFY_(x) #x
#define VORN_STRINGIFY(x) VORN_STRINGIFY_(x)

static const long kNanosPerSecond = 1000000000L;
static const time_t kLatest = (time_t)INTMAX_MAX;

// The function named `name` past this library, found once.
static void* next_function(void** slot, const char* name) {
  void* found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, found, __ATOMIC_RELEASE);
  }
  return found;
}

// A system call of up to four arguments, made here (x86-64: rdi, rsi, rdx,
// r10); the kernel's result, a negative errno on failure.
static long direct_call(long number, long a, long b, long c, long d) {
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}

// Clock reads. libfaketime takes a lock around every clock read it moves,
// and the WebRTC kit reads the clock several times per packet: in a room of
// two dozen participants the threads queue on that lock until the sound falls
// behind. The calendar runs move the clocks by a fixed offset, at the real
// rate, so each moved clock is its real reading plus a constant. The constant
// is taken once, when this library loads (before any thread of the program
// runs), and reads after that go to glibc's own clock_gettime. The real clock
// is read before the moved one, so the constant is never smaller than the true
// one and no read after the change goes back behind one made before it.
// Clocks not listed, and every read before the constants are known, go on to
// libfaketime.
static const clockid_t kOffsetClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME};
enum { kClockIds = 16 };
typedef int (*ClockRead)(clockid_t, struct timespec*);
static ClockRead glibc_clock_gettime;
static struct timespec clock_offsets[kClockIds];  // tv_nsec in [0, 1 s)
static int clock_offset_known[kClockIds];

__attribute__((constructor)) static void take_clock_offsets(void) {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (libc == NULL) return;
  const ClockRead own = (ClockRead)dlsym(libc, "clock_gettime");
  const ClockRead moved = (ClockRead)dlsym(RTLD_NEXT, "clock_gettime");
  dlclose(libc);
  if (own == NULL || moved == NULL || own == moved) return;
  glibc_clock_gettime = own;
  for (size_t i = 0; i < sizeof kOffsetClocks / sizeof kOffsetClocks[0]; ++i) {
    const clockid_t clock = kOffsetClocks[i];
    struct timespec real_now;
    struct timespec moved_now;
    if (own(clock, &real_now) != 0 || moved(clock, &moved_now) != 0) continue;
    struct timespec offset = {moved_now.tv_sec - real_now.tv_sec, moved_now.tv_nsec - real_now.tv_nsec};
    if (offset.tv_nsec < 0) {
      offset.tv_nsec += kNanosPerSecond;
      --offset.tv_sec;
    }
    clock_offsets[clock] = offset;
    __atomic_store_n(&clock_offset_known[clock], 1, __ATOMIC_RELEASE);
  }
}

int clock_gettime(clockid_t clock, struct timespec* out) {
  if (clock >= 0 && clock < kClockIds && __atomic_load_n(&clock_offset_known[clock], __ATOMIC_ACQUIRE)) {
    const int result = glibc_clock_gettime(clock, out);
    if (result != 0) return result;
    out->tv_sec += clock_offsets[clock].tv_sec;
    out->tv_nsec += clock_offsets[clock].tv_nsec;
    if (out->tv_nsec >= kNanosPerSecond) {
      out->tv_nsec -= kNanosPerSecond;
      ++out->tv_sec;
    }
    return 0;
  }
  static void* next;
  return ((ClockRead)next_function(&next, "clock_gettime"))(clock, out);
}

int gettimeofday(struct timeval* restrict out, void* restrict zone) {
  if (__atomic_load_n(&clock_offset_known[CLOCK_REALTIME], __ATOMIC_ACQUIRE)) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    out->tv_sec = now.tv_sec;
    out->tv_usec = now.tv_nsec / 1000;
    if (zone != NULL) *(struct timezone*)zone = (struct timezone){0, 0};
    return 0;
  }
  static void* next;
  typedef int (*DayRead)(struct timeval*, void*);
  return ((DayRead)next_function(&next, "gettimeofday"))(out, zone);
}

// The deadline on `clock` as the kernel counts it: the time left on the moved
// clock (read through libfaketime), added to the real clock (the kernel's).
// Sums that would pass the largest time saturate there: a wait for
// time_point::max() stays a wait without end.
static struct timespec real_deadline(clockid_t clock, const struct timespec* moved_deadline) {
  struct timespec moved_now;
  struct timespec real_now;
  clock_gettime(clock, &moved_now);
  (void)direct_call(SYS_clock_gettime, clock, (long)&real_now, 0, 0);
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
  return ((Wait)next_function(&next, "pthread_cond_clockwait"))(cond, mutex, clock, &real);
}

int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* deadline) {
  static void* next;
  typedef int (*Wait)(sem_t*, clockid_t, const struct timespec*);
  const struct timespec real = real_deadline(clock, deadline);
  return ((Wait)next_function(&next, "sem_clockwait"))(sem, clock, &real);
}

// The clock each timer file counts on, noted when it is made (one plus the
// clock id; zero for a file made elsewhere, taken to be monotonic).
enum { kNotedTimerFiles = 1 << 16 };
static unsigned char timer_file_clocks[kNotedTimerFiles];

int timerfd_create(int clock, int flags) {
  const long fd = direct_call(SYS_timerfd_create, clock, flags, 0, 0);
  if (fd < 0) {
    errno = (int)-fd;
    return -1;
  }
  if (fd < kNotedTimerFiles) __atomic_store_n(&timer_file_clocks[fd], (unsigned char)(clock + 1), __ATOMIC_RELAXED);
  return (int)fd;
}

static clockid_t timer_file_clock(int fd) {
  if (fd < 0 || fd >= kNotedTimerFiles) return CLOCK_MONOTONIC;
  const unsigned char noted = __atomic_load_n(&timer_file_clocks[fd], __ATOMIC_RELAXED);
  return noted != 0 ? (clockid_t)(noted - 1) : CLOCK_MONOTONIC;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old_value) {
  struct itimerspec real = *value;
  const int armed = value->it_value.tv_sec != 0 || value->it_value.tv_nsec != 0;
  if ((flags & TFD_TIMER_ABSTIME) && armed) real.it_value = real_deadline(timer_file_clock(fd), &value->it_value);
  const long result = direct_call(SYS_timerfd_settime, fd, flags, (long)&real, (long)old_value);
  if (result < 0) {
    errno = (int)-result;
    return -1;
  }
  return 0;
}

// syscall() itself, below, reads no argument a call did not pass: a futex wait
// with an absolute deadline (FUTEX_WAIT_BITSET, whose callers pass all six)
// goes to vorn_futex_wait_bitset; every other call jumps on to glibc's
// syscall() with its registers and stack as they came.
__attribute__((visibility("hidden"), used)) void* vorn_next_syscall;

__attribute__((visibility("hidden"), used)) void* vorn_find_syscall(void) {
  return next_function(&vorn_next_syscall, "syscall");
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
