// Log spans: a name, a level, a target and fields, entered for a scope.
//
//   rt::Span span(Level::Info, "zevo::socket", "actor");
//   auto entered = span.enter();           // every line until `entered` ends
//   co_await inbox.recv();                 // ... also after this co_await,
//   QV_INFO("zevo::socket", "tick");       // "... INFO actor: zevo::socket: tick"
//
// A span whose level and target the filter does not pass is disabled: entering
// it does nothing and it adds nothing to any line. Lines written inside
// entered spans carry them, outermost first, as "outer{a=1}:inner: " ahead of
// the target. Entered spans must be left in the reverse order (scopes do that).
//
// The entered spans belong to the task that entered them, not to the thread:
// see rt/README.md (Spans across co_await). Every task started through rt
// (rt::spawn, TaskSet, Runtime::block_on, until_cancelled, with_timeout) and
// every blocking job of spawn_blocking starts with the spans entered where it
// was started; other spawn sites wrap their executor with carry_spans().
#pragma once

#include "rt/log.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::rt {

namespace detail {

// One entered span and the spans around it. Immutable but for the values of
// its fields, so a chain can be shared by tasks and threads.
struct SpanNode {
    Level level;
    std::string target;
    std::string name;
    std::shared_ptr<const SpanNode> parent;
    mutable std::mutex mutex;  // guards `fields`
    mutable std::vector<std::pair<std::string, std::optional<std::string>>> fields;  // none: not recorded yet
};
using SpanChain = std::shared_ptr<const SpanNode>;

// The innermost entered span of the running task (or thread); none outside.
SpanChain current_spans();
// Makes `chain` current and gives back what was.
SpanChain exchange_current_spans(SpanChain chain);

// The spans of one task while it is not running.
struct TaskSpans {
    explicit TaskSpans(SpanChain start) : current(std::move(start)) {}
    std::atomic<SpanChain> current;
};

// Makes a task's spans current for one run of one of its handlers, and keeps
// what the handler entered or left for the next run.
// Only a change is kept: a handler of another task that runs through this
// task's executor (a child's strand made from it) leaves the chain as it was,
// and so cannot overwrite what this task did meanwhile on another thread.
class TaskSlice {
public:
    explicit TaskSlice(TaskSpans& task)
        : task_(task), installed_(task.current.load()), saved_(exchange_current_spans(installed_)) {}
    TaskSlice(const TaskSlice&) = delete;
    TaskSlice& operator=(const TaskSlice&) = delete;
    ~TaskSlice() {
        SpanChain now = exchange_current_spans(std::move(saved_));
        if (now != installed_) task_.current.store(std::move(now));
    }

private:
    TaskSpans& task_;
    SpanChain installed_;
    SpanChain saved_;
};

// Makes a fixed chain current for a scope (a blocking job).
class ChainScope {
public:
    explicit ChainScope(SpanChain chain) : saved_(exchange_current_spans(std::move(chain))) {}
    ChainScope(const ChainScope&) = delete;
    ChainScope& operator=(const ChainScope&) = delete;
    ~ChainScope() { exchange_current_spans(std::move(saved_)); }

private:
    SpanChain saved_;
};

}  // namespace detail

class Span {
public:
    // A disabled span.
    Span() = default;
    // `fields` have values now; `empty_fields` are declared for record() and
    // shown once recorded.
    Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {},
         std::initializer_list<std::string_view> empty_fields = {});

    bool enabled() const { return node_ != nullptr; }

    // Gives the declared field `name` a value; a field the span does not
    // declare is ignored, as is a disabled span.
    void record(std::string_view name, std::string value) const;

    class Entered {
    public:
        Entered(Entered&& other) noexcept : active_(std::exchange(other.active_, false)), saved_(std::move(other.saved_)) {}
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        Entered& operator=(Entered&&) = delete;
        ~Entered() {
            if (active_) detail::exchange_current_spans(std::move(saved_));
        }

    private:
        friend class Span;
        explicit Entered(const detail::SpanChain& node)
            : active_(node != nullptr), saved_(active_ ? detail::exchange_current_spans(node) : nullptr) {}
        bool active_;
        detail::SpanChain saved_;
    };

    // Enters the span until the result is destroyed.
    [[nodiscard]] Entered enter() const { return Entered(node_); }

private:
    std::shared_ptr<detail::SpanNode> node_;
};

// Records `value` in the field `name` of the innermost entered span, when that
// span declares it.
void record_in_current_span(std::string_view name, std::string value);

// The prefix that lines inside the current spans carry ("a{x=1}:b: "), empty
// outside any span.
std::string current_span_prefix(bool colour = false);

// An executor that runs every handler of one task with that task's spans
// current. Made by carry_spans; forwards everything else to `Inner`.
template <class Inner>
class SpanCarrier {
public:
    SpanCarrier(Inner inner, std::shared_ptr<detail::TaskSpans> spans) noexcept
        : inner_(std::move(inner)), spans_(std::move(spans)) {}
    SpanCarrier(const SpanCarrier&) noexcept = default;
    SpanCarrier(SpanCarrier&&) noexcept = default;
    SpanCarrier& operator=(const SpanCarrier&) noexcept = default;
    SpanCarrier& operator=(SpanCarrier&&) noexcept = default;

    const Inner& inner() const noexcept { return inner_; }
    const std::shared_ptr<detail::TaskSpans>& spans() const noexcept { return spans_; }

    template <class Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> SpanCarrier<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), spans_};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> SpanCarrier<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), spans_};
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(Slice<std::decay_t<F>>{spans_, std::forward<F>(f)});
    }

    friend bool operator==(const SpanCarrier& a, const SpanCarrier& b) noexcept {
        return a.spans_ == b.spans_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const SpanCarrier& a, const SpanCarrier& b) noexcept { return !(a == b); }

private:
    template <class F>
    struct Slice {
        std::shared_ptr<detail::TaskSpans> spans;
        F f;
        void operator()() {
            detail::TaskSlice slice(*spans);
            std::move(f)();
        }
    };

    Inner inner_;
    std::shared_ptr<detail::TaskSpans> spans_;
};

template <class T>
struct is_span_carrier : std::false_type {};
template <class Inner>
struct is_span_carrier<SpanCarrier<Inner>> : std::true_type {};

// The executor for a new task on `ex`: the task starts with the spans entered
// here and keeps its own from then on. An `ex` that already carries another
// task's spans is unwrapped first.
template <class Executor>
auto carry_spans(const Executor& ex) {
    if constexpr (is_span_carrier<Executor>::value) {
        return carry_spans(ex.inner());
    } else {
        return SpanCarrier<Executor>(ex, std::make_shared<detail::TaskSpans>(detail::current_spans()));
    }
}

}  // namespace quorvel::rt
