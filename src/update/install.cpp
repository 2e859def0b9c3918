#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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

Result<void> unpack(const std::string& package_path, const fs::path& staging,
                    const InstallOptions& options) {
    ReadArchive reader;
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    if (archive_read_open_filename(reader.handle, package_path.c_str(), 1 << 16) != ARCHIVE_OK)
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

        // Owners are never restored, and only the permission bits are
        // kept: no set-user-id, set-group-id or sticky bit.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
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

} // namespace

Result<void> install_package(const std::string& package_path, const std::string& bundle_path,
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

    if (auto unpacked = unpack(package_path, staging.path(), options); !unpacked)
        return unpacked;

    auto rename = options.rename ? options.rename : plain_rename;
    std::string fresh = (staging.path() / options.bundle_name).string();
    std::string previous = (staging.path() / (options.bundle_name + ".previous")).string();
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

} // namespace tovra::update
