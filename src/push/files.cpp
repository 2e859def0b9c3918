#include "push/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovra::push {

std::string system_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode, ExistingMode existing) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return make_error(system_error_text(errno));
    if (existing == ExistingMode::Replace)
        (void)::fchmod(fd, mode);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            int saved = errno;
            ::close(fd);
            return make_error(system_error_text(saved));
        }
        done += static_cast<size_t>(written);
    }
    if (::close(fd) != 0)
        return make_error(system_error_text(errno));
    return {};
}

} // namespace tovra::push
