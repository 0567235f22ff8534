/*
 * Assembles the ShellContext that the shell starts from. The builder copies the compiled-in
 * constants, parses the version, resolves the page permissions, takes the bridge script and
 * decodes the icon, while a separate helper can run such a builder on a thread with a larger stack
 * and hand the result back. Malformed text or image data comes back as nullopt, and the caller
 * decides: a bad version aborts, a missing icon is only logged. The context keeps a plain pointer
 * to the asset table, so the table must outlive it.
 */
#include "src/shell/context.hpp"

#include "rt/log.hpp"
#include "src/shell/bridge.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::shell {
namespace {

// The error text in build_on_context_thread spells this size out as 8MiB, so the two have to
// change together.
constexpr std::size_t context_stack_size = 8u * 1024u * 1024u;

std::optional<unsigned> parse_number(std::string_view s) {
    // A lone "0" passes while "01" does not.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Stopping early counts as failure, so "3x" is rejected, as is a number too large for
    // unsigned.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        // An empty part catches a leading, doubled or trailing dot: "rc." leaves an empty part
        // after its dot.
        if (part.empty()) return false;
        for (char c : part)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may itself contain a dash: "1.2.3+a-b" has build
    // "a-b" and no pre-release.
    if (auto plus = text.find('+'); plus != text.npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != text.npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre_release)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::size_t d1 = text.find('.');
    if (d1 == text.npos) return std::nullopt;
    std::size_t d2 = text.find('.', d1 + 1);
    if (d2 == text.npos) return std::nullopt;
    auto major = parse_number(text.substr(0, d1));
    auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_number(text.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::optional<RgbaImage> decode_rgba(std::string_view encoded) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(),
                                      &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    std::optional<RgbaImage> out;
    if (ok) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
            gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
            // Both branches yield a reference of our own, so the single unref below fits either
            // case. The pixbuf from the loader is only borrowed.
            GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                                : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
            RgbaImage image;
            image.width = gdk_pixbuf_get_width(rgba);
            image.height = gdk_pixbuf_get_height(rgba);
            int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
            // Rows are copied one by one because the source stride may include padding, while the
            // result is packed at exactly width * 4 bytes per row.
            for (int y = 0; y < image.height; ++y)
                std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4,
                            pixels + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(image.width) * 4);
            g_object_unref(rgba);
            out = std::move(image);
        }
    }
    if (error) g_error_free(error);
    // After a failed write the close above was skipped, and a loader has to be closed before its
    // last reference goes.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return out;
}

ShellContext generated_context(const AssetTable& assets) {
    ShellContext context;
    context.product_name = std::string(product_name);
    auto version = parse_semver(version_text);
    if (!version) {
        QV_ERROR("quorvel::shell", "the version is not a semantic version", {"version", std::string(version_text)});
        std::abort();
    }
    context.version = *version;
    context.identifier = std::string(application_id);
    context.csp = std::string(content_security_policy);
    context.description = std::string(package_description);
    context.assets = &assets;
    context.permissions = Permissions::resolve(page_capability());
    if (auto icon = assets.get(icon_asset)) context.default_icon = decode_rgba(*icon);
    if (!context.default_icon) {
        QV_WARN("quorvel::shell", "no default window icon", {"asset", std::string(icon_asset)});
    }
    context.bridge_script = std::string(bridge_script());
    return context;
}

// The job lives on this stack frame, which holds because the join comes before the return. An
// exception from `build` is not carried over to the caller.
ShellContext build_on_context_thread(const std::function<ShellContext()>& build) {
    struct Job {
        const std::function<ShellContext()>* build;
        std::optional<ShellContext> result;
    } job{&build, std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            // Linux allows 15 characters for a thread name, and this one uses all of them.
            pthread_setname_np(pthread_self(), "quorvel-context");
            j->result = (*j->build)();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno. Since fatal_error does not
    // return, the join never sees an unset thread handle.
    if (rc != 0) fatal_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

void fatal_error(std::string_view text) {
    std::fflush(stdout);
    // The precision is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace quorvel::shell
