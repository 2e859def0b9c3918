/*
 * Starts a thread and detaches it at once, because destroying a joinable std::thread would
 * terminate the process.
 */
#include "common/thread.h"

#include "common/log.h"

#include <system_error>
#include <thread>

namespace tovra {

void spawn_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

} // namespace tovra
