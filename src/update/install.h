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
    // Renames a path; answers 0 or an errno value. Tests replace it to make
    // a step of the swap fail.
    std::function<int(const std::string& from, const std::string& to)> rename;
};

// Replaces the bundle at `bundle_path` with the package's bundle. An entry
// that would land outside the new bundle (an absolute path, "..", a link
// that points out of it), a device file, a FIFO or a socket fails the
// install before anything is swapped. No owners are restored; set-user-id,
// set-group-id and sticky bits are dropped. When the swap fails half-way
// the previous bundle is put back.
Result<void> install_package(const std::string& package_path, const std::string& bundle_path,
                             const InstallOptions& options = {});

} // namespace tovra::update
