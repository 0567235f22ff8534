/*
 * Checks that log lines carry the names and fields of the spans entered by the code that writes
 * them, and that those spans follow a task rather than a thread. Capture redirects the
 * process-wide log output into a vector, the tests enter spans and log, and the collected lines
 * are compared as text. The first tests stay on one thread; the later ones suspend and resume
 * tasks, start children and use the blocking pool, where state left behind on a thread would show
 * up in the wrong line.
 */
#include "rt/log_span.hpp"

#include "rt/channel.hpp"
#include "rt/tests/fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::rt {
namespace {

namespace asio = boost::asio;
using testing::RuntimeTest;

// Lines from the level on (time stamp and the padding of "INFO" cut); thread-safe.
struct Capture {
    // Guards lines, because tasks on several workers and pool threads can log while a test
    // collects.
    std::mutex mutex;
    std::vector<std::string> lines;
    explicit Capture(std::string_view filter) {
        set_log_colour(false);
        set_log_filter(filter);
        // The callback holds this, so a Capture must stay at its address for as long as the output
        // is set.
        set_log_output([this](std::string_view line) {
            std::lock_guard lock(mutex);
            // The time stamp takes 27 characters, then come one space and a level padded to five,
            // so INFO starts at 29. A five-letter level such as DEBUG would lose its first letter
            // here.
            lines.emplace_back(line.substr(29));
        });
    }
    ~Capture() {
        // Drops the callback that points at this object before the members are destroyed.
        set_log_output({});
        set_log_filter("");
    }
    std::vector<std::string> taken() {
        // The copy is made under the lock, so it is a consistent snapshot even if another thread
        // is still logging.
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(Span, PrefixesLinesInsideItAndFollowsTheFilter) {
    Capture capture("quorvel=info,zevo=debug");
    {
        Span actor(Level::Info, "zevo::socket", "actor");
        auto in_actor = actor.enter();
        // Passes the filter because zevo is at debug, although the quorvel lines inside it are
        // held to info. The last argument declares remote as a field that may get its value later.
        Span message(Level::Debug, "zevo::socket", "handle_message", {{"msg", "Tick"}}, {"remote"});
        auto in_message = message.enter();
        QV_INFO("quorvel::node", "one");
        // Changes only the lines written from now on: "one" has no remote, "two" has it. The next
        // call names a field the span never declared, so its value is dropped.
        message.record("remote", "ab12");
        message.record("undeclared", "x");
        QV_INFO("quorvel::node", "two", {"n", 2});
        QV_DEBUG("quorvel::node", "an event below its own filter stays out");
    }
    QV_INFO("quorvel::node", "outside");
    {
        // Spans below the filter add nothing, also around an enabled one.
        Span trace(Level::Trace, "zevo::runtime", "runtime", {{"me", "x"}});
        // Entering a disabled span is allowed and still gives a guard, so callers need not test
        // enabled() first.
        auto in_trace = trace.enter();
        EXPECT_FALSE(trace.enabled());
        Span close(Level::Info, "zevo::socket", "close");
        auto in_close = close.enter();
        QV_INFO("quorvel::node", "three");
        record_in_current_span("id", "ignored: close declares no id");
    }
    EXPECT_EQ(capture.taken(), (std::vector<std::string>{
                                   "INFO actor:handle_message{msg=Tick}: quorvel::node: one",
                                   "INFO actor:handle_message{msg=Tick remote=ab12}: quorvel::node: two n=2",
                                   "INFO quorvel::node: outside",
                                   "INFO close: quorvel::node: three",
                               }));
}

TEST(Span, RecordInCurrentSpanReachesOnlyTheInnermost) {
    Capture capture("info");
    Span outer(Level::Info, "zevo::endpoint", "outer", {}, {"id"});
    auto in_outer = outer.enter();
    // Creating the span does not put it in the prefix; that starts with enter() and ends when its
    // guard is destroyed.
    Span connect(Level::Info, "zevo::endpoint", "connect", {{"me", "aa"}}, {"remote"});
    {
        auto in_connect = connect.enter();
        record_in_current_span("remote", "bb");
        // The outer span declares id, but the call looks only at the innermost span, connect,
        // which does not, so neither one shows it.
        record_in_current_span("id", "not the outer one");
        QV_INFO("t", "in");
    }
    QV_INFO("t", "left");
    EXPECT_EQ(capture.taken(), (std::vector<std::string>{"INFO outer:connect{me=aa remote=bb}: t: in",
                                                         "INFO outer: t: left"}));
}

class SpanTasks : public RuntimeTest {};

// A task that entered a span keeps it after resuming on another thread; a
// task that runs on the same threads meanwhile never sees it.
TEST_F(SpanTasks, SpanStaysWithItsTaskAcrossAwaitsOnOtherThreads) {
    if (runtime.worker_count() < 2) GTEST_SKIP() << "needs a second worker to move to";
    Capture capture("info");
    std::atomic<bool> moved_thread{false};
    std::atomic<bool> done{false};
    auto ex = runtime.executor();

    // The closures are named locals because a coroutine lambda keeps its captures in the closure
    // object, which has to outlive the running coroutine.
    auto spanned = [&]() -> asio::awaitable<void> {
        Span span(Level::Info, "quorvel::node", "session", {{"member", 7}});
        auto entered = span.enter();
        const auto first = std::this_thread::get_id();
        // Runs until the task has changed threads and has made at least 50 passes, with 2000 as
        // the cap. A move on pass 3 still gives passes 0 to 49, which is where the minimum of 50
        // inside lines comes from.
        for (int i = 0; i < 2000 && !(moved_thread && i >= 50); ++i) {
            // Each post suspends the task and queues it again, which gives another worker the
            // chance to pick it up.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (std::this_thread::get_id() != first) moved_thread = true;
            QV_INFO("quorvel::node", "inside");
        }
        // Ends the loops of both plain tasks, which would otherwise log forever.
        done = true;
    };
    auto plain = [&]() -> asio::awaitable<void> {
        while (!done) {
            QV_INFO("quorvel::node", "plain");
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    };
    auto a = spawn(ex, spanned());
    auto b = spawn(ex, plain());
    auto c = spawn(ex, plain());
    // Joins the three tasks before the checks, since they use this function's locals by reference.
    run([&]() -> asio::awaitable<void> {
        co_await a.join();
        co_await b.join();
        co_await c.join();
    }());
    EXPECT_TRUE(moved_thread) << "the task never resumed on another worker";
    int inside = 0, plain_lines = 0;
    for (const auto& line : capture.taken()) {
        if (line.ends_with("inside")) {
            ++inside;
            EXPECT_EQ(line, "INFO session{member=7}: quorvel::node: inside");
        } else {
            ++plain_lines;
            EXPECT_EQ(line, "INFO quorvel::node: plain") << "a span leaked into another task";
        }
    }
    EXPECT_GE(inside, 50);
    EXPECT_GT(plain_lines, 0);
}

TEST_F(SpanTasks, ChildTasksAndBlockingJobsStartInTheSpansOfTheirStart) {
    Capture capture("info");
    run([&]() -> asio::awaitable<void> {
        Span parent(Level::Info, "quorvel::node", "parent");
        auto entered = parent.enter();
        // Spawned while parent is entered, so the child starts with that span and its own one
        // nests inside it. The lambda captures nothing, so it may be a temporary.
        auto child = spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> {
            Span own(Level::Info, "quorvel::node", "child");
            auto in_own = own.enter();
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            QV_INFO("quorvel::node", "from the child");
        }());
        // Waiting here, and again for the job below, fixes the order of the captured lines.
        co_await child.join();
        // The job enters no span itself; its prefix has to come from the task that called
        // spawn_blocking.
        auto job = [] { QV_INFO("quorvel::node", "from the pool"); };
        co_await runtime.spawn_blocking(std::move(job));
        QV_INFO("quorvel::node", "back in the parent");
    }());
    QV_INFO("quorvel::node", "after");
    EXPECT_EQ(capture.taken(), (std::vector<std::string>{
                                   "INFO parent:child: quorvel::node: from the child",
                                   "INFO parent: quorvel::node: from the pool",
                                   "INFO parent: quorvel::node: back in the parent",
                                   "INFO quorvel::node: after",
                               }));
}

// A task started with plain co_spawn on an executor from carry_spans keeps
// its spans to itself too.
TEST(SpanCarrier, PlainCoSpawnOnACarryingExecutor) {
    Capture capture("info");
    // A single thread runs this context, so the two tasks take strict turns. Both have entered
    // their spans before the first tick, so a span kept merely per thread would put the wrong name
    // on a line.
    asio::io_context io;
    auto task = [](const char* name) -> asio::awaitable<void> {
        Span span(Level::Info, "t", name);
        auto entered = span.enter();
        for (int i = 0; i < 3; ++i) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            QV_INFO("t", "tick");
        }
    };
    asio::co_spawn(carry_spans(io.get_executor()), task("a"), asio::detached);
    asio::co_spawn(carry_spans(io.get_executor()), task("b"), asio::detached);
    io.run();
    // Logged by the thread that ran both tasks, to show that no span is left on it.
    QV_INFO("t", "after");
    EXPECT_EQ(capture.taken(), (std::vector<std::string>{"INFO a: t: tick", "INFO b: t: tick", "INFO a: t: tick",
                                                         "INFO b: t: tick", "INFO a: t: tick", "INFO b: t: tick",
                                                         "INFO t: after"}));
}

}  // namespace
}  // namespace quorvel::rt
