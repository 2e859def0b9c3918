#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tovra::update {

namespace {

namespace fs = std::filesystem;

struct ReadArchive {
    archive* handle = archive_read_new();
    ~ReadArchive() { archive_read_free(handle); }
};

struct WriteDisk {
    archive* handle = archive_write_disk_new();
    ~WriteDisk() { archive_write_free(handle); }
};

// The staging folder, removed with everything in it unless kept.
class Staging {
  public:
    explicit Staging(fs::path path) : m_path(std::move(path)) {}
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        std::error_code ignored;
        if (m_keep.empty()) {
            fs::remove_all(m_path, ignored);
            return;
        }
        // Everything but the kept entry goes.
        for (const auto& entry : fs::directory_iterator(m_path, ignored)) {
            if (entry.path().filename() != m_keep)
                fs::remove_all(entry.path(), ignored);
        }
    }
    const fs::path& path() const { return m_path; }
    void keep(std::string name) { m_keep = std::move(name); }

  private:
    fs::path m_path;
    std::string m_keep;
};

std::string archive_error(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return what + ": " + (text ? text : "unknown archive error");
}

// Splits an archive path into its components, dropping "." and empty ones.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// An entry's path inside the new bundle, relative to the staging folder:
// it must be the bundle folder or lie below it.
Result<std::string> inside_bundle(const std::string& path, const std::string& bundle_name) {
    if (!path.empty() && path[0] == '/')
        return make_error("the package holds an absolute path: " + path);
    auto parts = components(path);
    for (const auto& part : parts) {
        if (part == "..")
            return make_error("the package holds a path with \"..\": " + path);
    }
    if (parts.empty())
        return std::string();
    if (parts[0] != bundle_name)
        return make_error("the package holds " + path + " outside its one folder " + bundle_name +
                          "/");
    std::string joined;
    for (const auto& part : parts)
        joined += (joined.empty() ? "" : "/") + part;
    return joined;
}

// A symbolic link's target, taken from the folder that holds the link, must
// stay inside the bundle.
Result<void> check_link_target(const std::string& link, const std::string& target) {
    if (target.empty() || target[0] == '/')
        return make_error("the package holds a link that points out of it: " + link + " -> " +
                          target);
    auto where = components(link);
    where.pop_back();
    for (const auto& part : components(target)) {
        if (part == "..") {
            // The bundle folder itself is the first component.
            if (where.size() <= 1)
                return make_error("the package holds a link that points out of it: " + link +
                                  " -> " + target);
            where.pop_back();
        } else {
            where.push_back(part);
        }
    }
    return {};
}

// Where a link's target leads, followed through every link on the way as
// the system would resolve it once the bundle is in place: a path below the
// bundle folder, or an error when any step leaves it. The text of one link
// alone says little: "s -> .." is harmless, and "t -> s/Contents/s/../../.."
// climbs out through it.
Result<void> check_link_resolves_inside(const fs::path& bundle, const std::string& link) {
    // Components below the bundle folder still to walk, and those walked.
    std::vector<std::string> pending = components(link);
    std::reverse(pending.begin(), pending.end());
    std::vector<std::string> walked;
    // The system gives up after 40 links; so does this walk.
    int links = 0;
    auto escapes = [&](const std::string& how) {
        return make_error("the package holds a link that leads out of it: " +
                          bundle.filename().string() + "/" + link + " (" + how + ")");
    };
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            if (walked.empty())
                return escapes("it climbs above the bundle");
            walked.pop_back();
            continue;
        }
        walked.push_back(part);
        fs::path here = bundle;
        for (const auto& name : walked)
            here /= name;
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(here, error)))
            continue; // a folder, a file, or nothing: no further turn here
        if (++links > 40)
            return escapes("too many links");
        std::string target = fs::read_symlink(here, error).string();
        if (error)
            return escapes("its link cannot be read");
        if (target.empty() || target[0] == '/')
            return escapes("it reaches " + (target.empty() ? std::string("nothing") : target));
        walked.pop_back();
        auto turn = components(target);
        pending.insert(pending.end(), turn.rbegin(), turn.rend());
    }
    return {};
}

// Every link of the unpacked bundle must resolve inside it.
Result<void> check_links_resolve_inside(const fs::path& bundle) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(bundle, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (!it->is_symlink(error))
            continue;
        auto inside = check_link_resolves_inside(bundle, it->path().lexically_relative(bundle));
        if (!inside)
            return inside;
    }
    if (error)
        return make_error("cannot walk the unpacked bundle: " + error.message());
    return {};
}

// The permission bits a package entry is installed with: whatever the
// package says, nobody but the owner may write, and a file only executes
// when the package made it executable. Set-user-id, set-group-id and sticky
// bits never survive. A folder stays usable by its owner, so that it can be
// filled and, with the staging folder, removed again.
mode_t installed_mode(mode_t type, mode_t perm) {
    if (type == AE_IFDIR)
        return (perm & 0755) | 0700;
    return perm & ((perm & 0111) ? 0755 : 0644);
}

Result<void> unpack(int package_fd, const fs::path& staging, const InstallOptions& options) {
    ReadArchive reader;
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    if (::lseek(package_fd, 0, SEEK_SET) != 0 ||
        archive_read_open_fd(reader.handle, package_fd, 1 << 16) != ARCHIVE_OK)
        return make_error(archive_error(reader.handle, "the package cannot be read"));
    // libarchive reads an uncompressed tar whatever filters it was given.
    bool gzip = false;
    for (int i = 0; i < archive_filter_count(reader.handle); ++i)
        gzip = gzip || archive_filter_code(reader.handle, i) == ARCHIVE_FILTER_GZIP;
    if (!gzip)
        return make_error("the package is not gzip-compressed");

    WriteDisk writer;
    // The entries' paths are checked above and then written below the
    // staging folder; libarchive refuses ".." and writing through a link.
    archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    bool saw_bundle = false;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return make_error(archive_error(reader.handle, "the package is not a valid archive"));

        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        auto relative = inside_bundle(name, options.bundle_name);
        if (!relative)
            return relative.error();
        if (relative->empty())
            continue; // the archive's own "./"

        auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            auto target = inside_bundle(hardlink, options.bundle_name);
            if (!target)
                return make_error("the package holds a hard link that points out of it: " + name);
            if (target->empty())
                return make_error("the package holds a hard link to its folder: " + name);
            archive_entry_set_hardlink(entry, (staging / *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (auto inside = check_link_target(*relative, target ? target : ""); !inside)
                return inside;
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return make_error("the package holds a device file, FIFO or socket: " + name);
        }
        saw_bundle = true;

        // Owners are never restored; see installed_mode for the bits.
        archive_entry_set_perm(entry, installed_mode(type, archive_entry_perm(entry)));
        archive_entry_set_pathname(entry, (staging / *relative).c_str());

        if (archive_write_header(writer.handle, entry) != ARCHIVE_OK)
            return make_error(archive_error(writer.handle, "cannot unpack " + name));
        if (archive_entry_size(entry) > 0 && !hardlink) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                int got = archive_read_data_block(reader.handle, &block, &size, &offset);
                if (got == ARCHIVE_EOF)
                    break;
                if (got != ARCHIVE_OK && got != ARCHIVE_WARN)
                    return make_error(archive_error(reader.handle, "the package is damaged"));
                if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK)
                    return make_error(archive_error(writer.handle, "cannot unpack " + name));
            }
        }
        if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK)
            return make_error(archive_error(writer.handle, "cannot unpack " + name));
    }
    if (archive_write_close(writer.handle) != ARCHIVE_OK)
        return make_error(archive_error(writer.handle, "cannot finish unpacking"));
    if (!saw_bundle)
        return make_error("the package holds no " + options.bundle_name + "/");

    if (auto inside = check_links_resolve_inside(staging / options.bundle_name); !inside)
        return inside;

    fs::path executable =
        staging / options.bundle_name / "Contents" / "MacOS" / options.executable_name;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(executable, error)))
        return make_error("the package holds no " + options.bundle_name + "/Contents/MacOS/" +
                          options.executable_name);
    return {};
}

int plain_rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int exchange_in_place(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0
                                                                                           : errno;
}

// The answers of a system or file system that cannot exchange two paths.
bool exchange_not_offered(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Moves the running bundle aside and the new one in, in two steps, putting
// the previous one back when the second fails. For a moment no bundle is at
// its path.
Result<void> swap_in_two_steps(const fs::path& bundle, const std::string& fresh,
                               const std::string& previous, Staging& staging,
                               const InstallOptions& options) {
    auto rename = options.rename ? options.rename : plain_rename;
    if (int failed = rename(bundle.string(), previous); failed != 0)
        return make_error("cannot move the running bundle aside: " +
                          std::string(std::strerror(failed)));
    if (int failed = rename(fresh, bundle.string()); failed != 0) {
        // Put the previous bundle back, so that the application still runs.
        if (int restored = rename(previous, bundle.string()); restored != 0) {
            staging.keep(options.bundle_name + ".previous");
            return make_error("cannot move the new bundle in (" +
                              std::string(std::strerror(failed)) + ") nor the previous one back (" +
                              std::string(std::strerror(restored)) + "); it is at " + previous);
        }
        return make_error("cannot move the new bundle in: " + std::string(std::strerror(failed)));
    }
    // The previous bundle goes with the staging folder.
    return {};
}

} // namespace

Result<void> install_package(const std::string& package_path, const std::string& bundle_path,
                             const InstallOptions& options) {
    int fd = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return make_error("cannot open the package: " + std::string(std::strerror(errno)));
    auto installed = install_package(fd, bundle_path, options);
    ::close(fd);
    return installed;
}

Result<void> install_package(int package_fd, const std::string& bundle_path,
                             const InstallOptions& options) {
    std::error_code error;
    fs::path bundle = fs::path(bundle_path).lexically_normal();
    if (bundle.filename().empty())
        bundle = bundle.parent_path();
    if (bundle.extension() != ".app")
        return make_error("the application does not run from a bundle (" + bundle.string() + ")");
    if (!fs::is_directory(bundle, error))
        return make_error("the bundle " + bundle.string() + " is not a folder");
    // The real folder: libarchive refuses to write through a link anywhere
    // on the way, and a link above the bundle is no concern of the package.
    fs::path parent = fs::canonical(bundle.parent_path(), error);
    if (error)
        return make_error("cannot find the bundle's folder: " + error.message());
    bundle = parent / bundle.filename();

    std::string pattern = (parent / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return make_error("cannot make a folder beside the bundle: " +
                          std::string(std::strerror(errno)));
    Staging staging{fs::path(buffer.data())};

    if (auto unpacked = unpack(package_fd, staging.path(), options); !unpacked)
        return unpacked;

    std::string fresh = (staging.path() / options.bundle_name).string();
    std::string previous = (staging.path() / (options.bundle_name + ".previous")).string();
    // One step where the file system offers it: the new bundle and the
    // running one trade places, so a bundle is at its path at every moment,
    // and the previous one is left in the staging folder, which goes.
    auto exchange = options.exchange ? options.exchange : exchange_in_place;
    int exchanged = exchange(fresh, bundle.string());
    if (exchanged == 0)
        return {};
    if (!exchange_not_offered(exchanged))
        return make_error("cannot move the new bundle in: " +
                          std::string(std::strerror(exchanged)));
    return swap_in_two_steps(bundle, fresh, previous, staging, options);
}

} // namespace tovra::update
