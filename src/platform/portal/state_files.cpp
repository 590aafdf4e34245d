#include "platform/portal/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <glib.h>

#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::portal {

namespace {

struct Then {
    const char* where;
    std::function<void()> run;
};

void queue_then(GMainContext* context, const char* where, std::function<void()> then) {
    glib::queue_on(
        context,
        +[](gpointer data) -> gboolean {
            auto* t = static_cast<Then*>(data);
            glib::guarded(t->where, [&] { t->run(); });
            return G_SOURCE_REMOVE;
        },
        glib::box(Then{where, std::move(then)}), glib::unbox<Then>);
}

}  // namespace

bool is_marked(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status mark(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return make_error(std::strerror(errno));
    }
    // O_NONBLOCK: a FIFO opened for writing would wait for a reader, for ever; with it the open fails, or
    // (a reader there) the FIFO is closed unwritten.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return make_error(std::strerror(errno));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return make_error("not a regular file");
    return Status::success();
}

void on_worker(SerialWorker& worker, GMainContext* context, const char* where,
               std::function<std::function<void()>()> work, std::function<void()> if_unstarted) {
    // Held until the answer is queued: a capture's private context may be given up meanwhile.
    auto target = std::make_shared<glib::MainContextPtr>(g_main_context_ref(context));
    auto pushed =
        worker.push([target, where, work = std::move(work)] { queue_then(target->get(), where, work()); });
    if (!pushed) {
        g_printerr("kiru: %s: %s\n", where, pushed.error().c_str());
        queue_then(context, where, std::move(if_unstarted));
    }
}

}  // namespace kiru::portal
