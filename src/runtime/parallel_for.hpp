#ifndef ZELVO_RUNTIME_PARALLEL_FOR_HPP
#define ZELVO_RUNTIME_PARALLEL_FOR_HPP

// The one parallel loop of the system.
//
// Partition.  With n items and k = min(n, threads) parts, part i covers
// [i*n/k, (i+1)*n/k); threads is ZLV::number_of_threads, read once at the
// start of the call (bounded to [1, ZLV::thread_count_limit]), or the count a
// caller passes because it sized per-part buffers with it.  The body is called
// as body(part, begin, end), once per part; part 0 runs on the calling thread,
// and every part has finished when parallel_for returns.
//
// Results.  The part index selects per-part resources (ODE drivers, random
// engines, output buffers) prepared by the caller.  Which items a part covers
// depends only on n and the thread count, never on scheduling or load, so a
// body whose result depends only on its part and its items gives the same
// results whatever thread happens to run it.  Parts 1..k-1 are not tied to
// threads: the calling thread and the pool's workers take the parts that are
// left, one at a time, and workers start taking only some microseconds after
// the loop began, so a loop over little work is finished by the caller alone
// (no slower than on one thread: the same parts, run one after the other),
// while long parts spread over every worker.  A body therefore must
// not assume that part i runs on its own thread (it may meet a thread-local
// cache left by another part of the same loop) and must not wait for another
// part.
//
// Failures.  An exception thrown by a body is caught in its part; once every
// part has finished, the exception of the lowest-numbered failing part is
// rethrown on the caller.  Worker threads never let an exception escape.  A
// thread that cannot be started (memory or thread limits of the process)
// ends the loop with std::system_error ("cannot start a thread for a
// parallel loop ..."), never with a wait for it.
//
// Interrupts.  A call made from outside any loop body first calls
// ZLV::check_interrupt(), so a long run of loops (tracking) stops at the next
// loop with ZLV::Interrupted when the host reports Ctrl-C; the loop itself is
// then not started.  Inside a loop, a part whose work is long (the steps of
// an adaptive integration, the nodes of a field grid) asks
// interrupt_requested() between steps: the thread that started the loop asks
// the host every 20 ms of its own parts and every 50 ms while it waits for
// the others, and notes an interrupt in the loop's flag, which every part
// (of nested loops too) reads at its next question.  A loop during which the
// host reported an interrupt ends with ZLV::Interrupted once its parts have
// finished (the exception of a failing part first), so a call never goes on
// with the host's interrupt pending; the data the parts left half done is
// the caller's to drop as it unwinds.  A caller that gave the host's lock up
// for its wait (AllowWaitRelease) takes it back for each question.  A call of
// the host made from inside a part asks the host itself (AskHostInPart).
//
// Threads.  Parts run on a pool of waiting workers.  Workers beyond the thread
// count in use exit (at the next loop, or at once through
// ZLV::set_number_of_threads).  A process forked from this one (multiprocessing,
// os.fork) starts a pool of its own at its first loop.  A loop started while
// the pool is busy (nested inside a body, or from another thread) runs its
// parts on threads of its own with the same partition.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace ZLV {

// The thread count a parallel routine uses for the whole of one call: the
// value of ZLV::number_of_threads now, bounded to [1, thread_count_limit].  A
// routine that sizes per-part buffers reads it once and hands the same count
// to parallel_for.
std::size_t threads_for_call();

namespace detail {
using PartFunction = void (*)(void* body, std::size_t part, std::size_t begin, std::size_t end);
void parallel_for(std::size_t n, std::size_t threads, PartFunction run, void* body);
void parallel_for_small_parts_merged(std::size_t n, std::size_t threads, PartFunction run, void* body);

template <class B>
void call_body(void* b, std::size_t part, std::size_t begin, std::size_t end) {
  (*static_cast<B*>(b))(part, begin, end);
}
}  // namespace detail

template <class Body>
void parallel_for(std::size_t n, std::size_t threads, Body&& body) {
  using B = std::remove_reference_t<Body>;
  detail::parallel_for(n, threads, &detail::call_body<B>, const_cast<void*>(static_cast<const void*>(&body)));
}

template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  parallel_for(n, threads_for_call(), std::forward<Body>(body));
}

// Fewer parts for little work, for loops whose results cannot depend on
// their partition: every item is computed on its own (no per-part random
// engine, no per-part partial sum, no result written per part but flags
// that are only or-ed).  The caller first runs items from the front alone,
// timing them, for about the cost of one parallel loop on this machine
// (measured once per process and thread count); the rest is then split
// into as many parts, up to threads, as keep each part's work well above
// that cost, so that a loop over little work runs on the calling thread
// alone and is never slower on many threads than on one.  The body is
// called as body(part, begin, end), part < threads, possibly several times
// for the same part, with ranges that together cover [0, n) once.  Loops
// whose results depend on the partition use parallel_for, whose parts are
// always k = min(n, threads).
template <class Body>
void parallel_for_any_partition(std::size_t n, std::size_t threads, Body&& body) {
  using B = std::remove_reference_t<Body>;
  detail::parallel_for_small_parts_merged(n, threads, &detail::call_body<B>,
                                          const_cast<void*>(static_cast<const void*>(&body)));
}

template <class Body>
void parallel_for_any_partition(std::size_t n, Body&& body) {
  parallel_for_any_partition(n, threads_for_call(), std::forward<Body>(body));
}

// body(part, item) for every item of [0, n), the items handed to the parts
// one at a time as they ask for them (min(n, threads) parts, part <
// threads): a part whose thread is held up, on a machine shared with other
// work, or whose items cost more, takes fewer.  For loops whose results
// depend on each item alone, never on the part that takes it.
template <class Body>
void parallel_for_as_asked(std::size_t n, std::size_t threads, Body&& body) {
  if (n == 0) return;
  std::atomic<std::size_t> next{0};
  parallel_for(n < threads ? n : threads, threads, [&](std::size_t part, std::size_t, std::size_t) {
    for (std::size_t item; (item = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(part, item);
  });
}

// Runs job(context, i) for every i in [0, n), each job a part of its own,
// for the threaded loops of a library written in C (FFTW), through which
// nothing may be thrown: it never asks the host for an interrupt, and a job
// that no thread could take (a thread that fails to start, memory that runs
// out) runs on the calling thread once the others are done.  Jobs must not
// throw.
using JobFunction = void (*)(void* context, std::size_t job);
void run_jobs(std::size_t n, JobFunction job, void* context) noexcept;

// The measured cost (ns) of one parallel loop of trivial parts on 'threads'
// parts beyond running them on the calling thread: what a part's work must
// clearly exceed.  Measured at the first call for each thread count.
double parallel_loop_cost_ns(std::size_t threads);

// The half-open index range of part i of k over n items.
inline std::pair<std::size_t, std::size_t> parallel_range(std::size_t i, std::size_t k, std::size_t n) {
  return {i * n / k, (i + 1) * n / k};
}

// Workers of the pool beyond 'workers' exit now (when the pool is not busy;
// otherwise at the next loop).  ZLV::set_number_of_threads calls it.
void release_idle_workers(std::size_t workers);

// Hooks run on the calling thread around its wait for the workers, once it has
// no part left to run, but only while an AllowWaitRelease lives on that
// thread.  A host interpreter installs them to release its lock so that
// workers can call back into it (fields and effects written in Python).
// release() returns a token that restore() receives.
using WaitReleaseHook = void* (*)();
using WaitRestoreHook = void (*)(void*);
void set_parallel_wait_hooks(WaitReleaseHook release, WaitRestoreHook restore);

// A hook run on the thread that ran a loop part, after the part (also when it
// threw).  A host whose callbacks let a worker keep the host's lock between
// calls within a part gives the lock back here; a part that starts a loop of
// its own runs it too, first.  nullptr: none.
using PartEndHook = void (*)();
void set_parallel_part_end_hook(PartEndHook hook);
// Such a host marks, on the part's thread, the stretches in which it keeps
// its lock: true when a call ended with the lock kept, false once the next
// call takes it over or it is given back.  A part that goes on without
// calling the host for longer than the host's own switch interval (5 ms) has
// the lock given back through the part-end hook at its next interrupt
// question (interrupt_requested()): while the part works on alone, the host's
// other threads run and the thread that started the loop can ask the host
// for an interrupt, which it needs that lock for.
void part_keeps_host_lock(bool keeps) noexcept;
// Whether the calling thread is running a loop part.
bool inside_parallel_part();

// Inside a loop part, on any thread: true once the loop has been
// interrupted (see Interrupts above); false outside loop parts.  Costs a
// thread-local and an atomic read (and a coarse clock read on the starting
// thread and while a host lock is kept), so it may be asked at every step,
// also from code called by a C library that must not throw (an ODE
// right-hand side answers a failure and its caller throws).
bool interrupt_requested() noexcept;
// Throws ZLV::Interrupted when interrupt_requested().
void check_interrupt_in_part();
// Notes an interrupt for the loop whose part runs on this thread (a host
// that received it itself, inside a method of its own the part called); its
// other parts see it at their next question.  Nothing outside parts.
void stop_loop_of_part() noexcept;

// Whether the part running on this thread may call into the host: its loop,
// or a loop it is nested in, was started by a thread that gives the host's
// lock up while it waits (AllowWaitRelease).  A part of a loop whose caller
// keeps the lock must not wait for it (the caller waits for the part).
bool part_may_call_host();

// While one lives on a thread, the loops that thread starts outside any loop
// body are counted in 'running' (incremented for the loop's duration, on the
// calling thread).  Scopes nest: the innermost counts.  A call that holds
// objects its workers read (ElementClaims) tells by it whether workers may
// be reading them now.
class CountLoops {
 public:
  explicit CountLoops(std::atomic<int>& running);
  ~CountLoops();
  CountLoops(CountLoops const&) = delete;
  CountLoops& operator=(CountLoops const&) = delete;

  // One running loop more (or less) for the whole stretch in which the
  // thread runs without the host's lock (RunWithoutHostLock); for every
  // scope alive on the thread.
  static void count_lock_given_up(bool given_up) noexcept;

 private:
  std::atomic<int>* counter_;
  CountLoops* previous_;
  bool counts_given_up_ = false;  // counter_ holds one for the lock given up
};

// The scoped opt-in of a call whose workers may call into the host: while one
// lives on a thread, the loops that thread starts run the wait hooks.  Nothing
// else gives the host's lock up, so a call without it keeps the host's lock
// from start to end (another host thread cannot free or resize what the call
// works on).  Whoever opts in keeps every object the call uses alive and
// unchanged until it ends; the thread count cannot change meanwhile.
class AllowWaitRelease {
 public:
  AllowWaitRelease();
  ~AllowWaitRelease();
  AllowWaitRelease(AllowWaitRelease const&) = delete;
  AllowWaitRelease& operator=(AllowWaitRelease const&) = delete;
};

// A call of the host made from inside a part (a method written in the host's
// language, run by a part on a worker, that calls the core again: a field
// whose evaluation tracks a volume of its own) may keep the host's lock for
// its whole run; the thread that started the part's loop then cannot take
// that lock back to ask the host for an interrupt, and the nested call would
// run on to its end.  While one lives on a thread inside a part, the loops
// that thread starts ask the host themselves, as the caller of an outermost
// loop does (every 20 ms of their own parts, every 50 ms of their waits).
// Outside parts it does nothing.
class AskHostInPart {
 public:
  AskHostInPart();
  ~AskHostInPart();
  AskHostInPart(AskHostInPart const&) = delete;
  AskHostInPart& operator=(AskHostInPart const&) = delete;

 private:
  bool active_ = false;
  bool saved_ = false;
};

// The scoped opt-in of a long call that runs without the host's lock, as a
// host's own long operations do, so that the host's other threads go on:
// while one lives on a thread, the first loop that thread starts outside any
// loop body gives the host's lock up (through the wait hooks) and the call
// runs on without it until the scope ends, which takes it back.  It opts in
// as AllowWaitRelease does (the thread count cannot change meanwhile), and
// whoever opts in keeps every object the call uses alive and unchanged; so
// that the host can refuse changes of the call's elements, every CountLoops
// alive on the thread counts one running loop while the lock is given up
// (ElementClaims::in_loop is true for the whole call).  The host's interrupt
// hook is asked as before (every 20 ms of the caller's parts and while it
// waits), on a thread without the host's lock: the hook takes the lock back
// itself for as long as it needs it (host_lock_given_up() tells it why it
// does not hold it).  A scope made inside a loop body, or while another is
// alive on the thread, does nothing.
class RunWithoutHostLock {
 public:
  RunWithoutHostLock();
  ~RunWithoutHostLock();
  RunWithoutHostLock(RunWithoutHostLock const&) = delete;
  RunWithoutHostLock& operator=(RunWithoutHostLock const&) = delete;
  // Gives the host's lock up now rather than at the first loop: for a
  // caller that has taken everything the call holds already (its
  // ElementClaims), so that the call's own set-up runs without the lock.
  void give_up_now();
  // Takes the host's lock back now, before the scope ends (idempotent).
  void end();

 private:
  bool active_ = false;
  AllowWaitRelease allowed_;
};

// Whether the calling thread runs a call that gave the host's lock up
// (RunWithoutHostLock), and has not taken it back.
bool host_lock_given_up();
// How many calls, on any thread, run with the host's lock given up now: what
// they read of the process's settings (the space-charge engine) cannot change
// meanwhile.
int calls_without_host_lock();

// Around a call into the host made by the thread of a RunWithoutHostLock
// while it has the host's lock given up (a method written in the host's
// language, reached on the calling thread): the host takes its lock itself
// for the call; meanwhile the CountLoops of the thread count no running
// loop, as between the loops of a call that keeps the lock.  Nothing to do
// elsewhere.
class HostLockTakenBack {
 public:
  HostLockTakenBack();
  ~HostLockTakenBack();
  HostLockTakenBack(HostLockTakenBack const&) = delete;
  HostLockTakenBack& operator=(HostLockTakenBack const&) = delete;

 private:
  bool active_ = false;
};

// True while an AllowWaitRelease lives on any thread: a call is running whose
// per-part resources were sized by the thread count, while other host threads
// may run (ZLV::set_number_of_threads refuses a change then).
bool wait_release_allowed_anywhere();

// Runs wait(context) on the calling thread with the host's lock given up
// through the wait hooks, as a call that opted in (an AllowWaitRelease lives
// meanwhile): for a short wait on the system that touches nothing of the
// host's (a write that waits for a pipe's reader, which may be a thread of
// the host).  The caller asks the host for an interrupt afterwards, with the
// lock back.  Without hooks (no host) wait just runs.  wait must not throw.
void run_with_host_released(void (*wait)(void*), void* context);

}  // namespace ZLV

#endif
