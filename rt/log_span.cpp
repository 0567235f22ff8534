/*
 * Keeps the innermost entered span of the running thread and renders its chain as the prefix that
 * log_event puts ahead of the target. A span links to whatever was current when it was
 * constructed; entering or leaving it swaps the thread's pointer through exchange_current_spans.
 * Field values may still change afterwards, so they are read and written under each node's mutex.
 */
#include "rt/log_span.hpp"

namespace quorvel::rt {
namespace detail {
namespace {
thread_local SpanChain current_chain;
}

SpanChain current_spans() { return current_chain; }

SpanChain exchange_current_spans(SpanChain chain) { return std::exchange(current_chain, std::move(chain)); }

namespace {
// Gives the declared field `name` of `span` its value; others are ignored.
void set_field(const SpanNode& span, std::string_view name, std::string value) {
    std::lock_guard lock(span.mutex);
    for (auto& [field, v] : span.fields) {
        if (field == name) {
            v = std::move(value);
            return;
        }
    }
}
}  // namespace

}  // namespace detail

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields,
           std::initializer_list<std::string_view> empty_fields) {
    // The filter is asked once, here, so a later filter change neither enables nor disables the
    // span. A null node_ marks it as disabled.
    if (!log_enabled(level, target)) return;
    node_ = std::make_shared<detail::SpanNode>();
    node_->level = level;
    node_->target = std::string(target);
    node_->name = std::string(name);
    node_->parent = detail::current_spans();
    for (const Field& f : fields) node_->fields.emplace_back(std::string(f.name), f.value);
    for (std::string_view f : empty_fields) node_->fields.emplace_back(std::string(f), std::nullopt);
}

void Span::record(std::string_view name, std::string value) const {
    if (node_) detail::set_field(*node_, name, std::move(value));
}

void record_in_current_span(std::string_view name, std::string value) {
    // Only the innermost span is tried; the spans around it are not searched for the field.
    if (auto chain = detail::current_spans()) detail::set_field(*chain, name, std::move(value));
}

std::string current_span_prefix(bool colour) {
    std::vector<const detail::SpanNode*> spans;
    auto chain = detail::current_spans();
    // The raw pointers stay valid because chain owns the innermost node and each node owns its
    // parent.
    for (const detail::SpanNode* s = chain.get(); s; s = s->parent.get()) spans.push_back(s);
    std::string out;
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        const detail::SpanNode& s = **it;
        if (!out.empty()) out += ':';
        if (colour) out += "\x1b[1m";
        out += s.name;
        std::string shown;
        {
            std::lock_guard lock(s.mutex);
            for (const auto& [field, v] : s.fields) {
                if (!v) continue;
                if (!shown.empty()) shown += ' ';
                shown += field;
                shown += '=';
                shown += *v;
            }
        }
        if (!shown.empty()) {
            out += '{';
            out += shown;
            out += '}';
        }
        if (colour) out += "\x1b[0m";
    }
    // For outer with a=1 around inner without recorded fields, the plain result is
    // "outer{a=1}:inner: ".
    if (!out.empty()) out += ": ";
    return out;
}

}  // namespace quorvel::rt
