// Preloaded beside libfaketime in the calendar runs. libfaketime moves the
// clocks a process reads, but it does not know the clock-taking waits that
// glibc added later (pthread_cond_clockwait, sem_clockwait, which libstdc++'s
// condition variables and semaphores use) nor the futex waits libstdc++'s
// futures make through syscall(): their absolute deadlines, read on the moved
// clock, would reach the kernel as dates years away or long past. Each wait
// here turns its deadline back into the real clock's terms.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static const long kNanosPerSecond = 1000000000L;

// The deadline on `clock` as the kernel counts it: the time left on the moved
// clock (read through libfaketime), added to the real clock (read past it).
static struct timespec real_deadline(clockid_t clock, const struct timespec* moved_deadline) {
  struct timespec moved_now;
  struct timespec real_now;
  clock_gettime(clock, &moved_now);
  syscall(SYS_clock_gettime, clock, &real_now);
  long long left = (long long)(moved_deadline->tv_sec - moved_now.tv_sec) * kNanosPerSecond +
                   (moved_deadline->tv_nsec - moved_now.tv_nsec);
  if (left < 0) left = 0;
  long long at = (long long)real_now.tv_sec * kNanosPerSecond + real_now.tv_nsec + left;
  struct timespec out = {(time_t)(at / kNanosPerSecond), (long)(at % kNanosPerSecond)};
  return out;
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline) {
  static int (*next)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  if (!next) next = dlsym(RTLD_NEXT, "pthread_cond_clockwait");
  const struct timespec real = real_deadline(clock, deadline);
  return next(cond, mutex, clock, &real);
}

int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* deadline) {
  static int (*next)(sem_t*, clockid_t, const struct timespec*);
  if (!next) next = dlsym(RTLD_NEXT, "sem_clockwait");
  const struct timespec real = real_deadline(clock, deadline);
  return next(sem, clock, &real);
}

long syscall(long number, ...) {
  static long (*next)(long, ...);
  if (!next) next = dlsym(RTLD_NEXT, "syscall");
  va_list list;
  va_start(list, number);
  long args[6];
  for (int i = 0; i < 6; ++i) args[i] = va_arg(list, long);
  va_end(list);
  // FUTEX_WAIT_BITSET takes an absolute deadline, on the real-time clock when
  // asked for, on the monotonic one otherwise.
  if (number == SYS_futex && (args[1] & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && args[3] != 0) {
    const clockid_t clock = (args[1] & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    const struct timespec real = real_deadline(clock, (const struct timespec*)args[3]);
    return next(number, args[0], args[1], args[2], (long)&real, args[4], args[5]);
  }
  return next(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
