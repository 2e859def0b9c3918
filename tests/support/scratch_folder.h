#pragma once

// A fresh folder under the system's temporary folder, of one test's own, so
// that tests running at the same time (or in another checkout) never meet.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tovra::test {

class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& prefix = "tovra-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        else
            m_path = pattern;
    }
    ~ScratchFolder() {
        if (m_path.empty())
            return;
        std::error_code ignored;
        // A test may have taken its own rights away to see a write fail.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

} // namespace tovra::test
