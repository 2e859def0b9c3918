#pragma once

// Installs a verified package: a gzip-compressed tar archive whose one
// top-level folder is the new bundle. It is unpacked into a new folder
// beside the running bundle and then swapped in for it.

#include "common/result.h"

#include <functional>
#include <string>

namespace tovra::update {

struct InstallOptions {
    // The name of the archive's top-level folder, "Tovra.app".
    std::string bundle_name = "Tovra.app";
    // The executable the new bundle must hold, below Contents/MacOS/.
    std::string executable_name = "Tovra";
    // Exchanges two paths in one step (renameat2 with RENAME_EXCHANGE);
    // answers 0 or an errno value. Where the file system does not offer it
    // (EINVAL, ENOSYS, EOPNOTSUPP) the swap takes two renames instead. Tests
    // replace it to take either way.
    std::function<int(const std::string& from, const std::string& to)> exchange;
    // Renames a path, in the two-step swap; answers 0 or an errno value.
    // Tests replace it to make a step of the swap fail.
    std::function<int(const std::string& from, const std::string& to)> rename;
    // Called by the updater once the downloaded package is verified, before
    // it is unpacked, with the package file's path. Tests replace the file
    // there to show that the verified bytes are the ones unpacked.
    std::function<void(const std::string& package_path)> on_verified;
};

// Replaces the bundle at `bundle_path` with the package's bundle. An entry
// that would land outside the new bundle (an absolute path, "..", a link
// that leads out of it, directly or through other links), a device file, a
// FIFO or a socket fails the install before anything is swapped. No owners
// are restored; folders and executables get at most 0755, other files at
// most 0644, and set-user-id, set-group-id and sticky bits are dropped. When
// a two-step swap fails half-way the previous bundle is put back.
Result<void> install_package(const std::string& package_path, const std::string& bundle_path,
                             const InstallOptions& options = {});

// The same from a package file already open for reading, read from its first
// byte through that descriptor alone (the one that was verified).
Result<void> install_package(int package_fd, const std::string& bundle_path,
                             const InstallOptions& options = {});

} // namespace tovra::update
