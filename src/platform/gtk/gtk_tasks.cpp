// Work posted to the main thread from any thread: many posts, one idle
// wake-up that drains them.

#include "platform/gtk/gtk_app.h"

#include <thread>

namespace tovra::platform::gtk {

// --- the task queue ---------------------------------------------------------

bool TaskQueue::push(MainThreadTask task) {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    if (m_wake_pending)
        return false;
    m_wake_pending = true;
    return true;
}

std::deque<MainThreadTask> TaskQueue::take_all() {
    std::lock_guard lock(m_mutex);
    m_wake_pending = false;
    return std::exchange(m_tasks, {});
}

// --- threads ---------------------------------------------------------------

bool GtkApp::on_main_thread() const {
    return std::this_thread::get_id() == m_main_thread;
}

gboolean GtkApp::drain_tasks(gpointer queue) {
    auto tasks = (*static_cast<std::shared_ptr<TaskQueue>*>(queue))->take_all();
    for (auto& task : tasks)
        task();
    return G_SOURCE_REMOVE;
}

void GtkApp::post(MainThreadTask task) {
    if (on_main_thread()) {
        task();
        return;
    }
    if (m_tasks->push(std::move(task)))
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, new std::shared_ptr<TaskQueue>(m_tasks),
                        [](gpointer p) { delete static_cast<std::shared_ptr<TaskQueue>*>(p); });
}

} // namespace tovra::platform::gtk
