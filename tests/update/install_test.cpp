/*
 * Exercises install_package() directly on archives written to disk, without a feed or signatures.
 * Each test starts with a 0.6.0 bundle in a scratch Applications folder, packs a good or spoiled
 * 0.7.0 package and installs it over that bundle. A success must replace the whole bundle; a
 * failure must leave its tree exactly as it was. In both cases nothing else may remain in the
 * folder. The hooks in InstallOptions stand in for the file system's exchange and rename, so tests
 * can make a chosen step of the swap fail.
 */
#include "update/install.h"

#include "update_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tovra::update::test {
namespace {

using Kind = Entry::Kind;

class InstallTest : public ::testing::Test {
  protected:
    // The paths below are initialized from one another in this order, so the declarations cannot
    // be rearranged freely.
    ScratchFolder folder;
    fs::path apps = folder.path() / "Applications";
    fs::path bundle = apps / "Tovra.app";
    // Kept outside the Applications folder, or beside_bundle() would list it as a leftover.
    fs::path package = folder.path() / "package.tar.gz";

    void SetUp() override { make_bundle(bundle, "0.6.0"); }

    // Everything beside the bundle, which an install must leave as it was.
    std::vector<std::string> beside_bundle() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(apps))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(InstallTest, AGoodPackageReplacesTheBundle) {
    auto entries = bundle_entries("0.7.0");
    entries.push_back({"Tovra.app/Contents/Frameworks/", Kind::Folder, "", 0755});
    // A link with ".." is allowed while it stays inside: from Contents/Frameworks it leads to
    // Contents/Resources.
    entries.push_back({"Tovra.app/Contents/Frameworks/Current", Kind::Symlink, "../Resources"});
    // A hard link names its target by the path within the archive, not relative to its own folder
    // as a symbolic link does.
    entries.push_back({"Tovra.app/Contents/Resources/copy.txt", Kind::Hardlink,
                       "Tovra.app/Contents/Resources/release.txt"});
    write_archive(package, entries);

    auto installed = install_package(package.string(), bundle.string());
    ASSERT_TRUE(installed.ok()) << installed.error().message;

    EXPECT_EQ(read_file(bundle / "Contents/Resources/release.txt"), "0.7.0");
    EXPECT_EQ(read_file(bundle / "Contents/Resources/copy.txt"), "0.7.0");
    // The old bundle is replaced as a whole; unpacking over it would have kept this file.
    EXPECT_FALSE(fs::exists(bundle / "Contents/Resources/only-in-0.6.0"));
    EXPECT_EQ(fs::read_symlink(bundle / "Contents/Frameworks/Current"), "../Resources");
    struct stat info {};
    ASSERT_EQ(::stat((bundle / "Contents/MacOS/Tovra").c_str(), &info), 0);
    // The mask keeps the permission bits and the set-id and sticky bits, and drops the file type.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // No staging folder or previous bundle is left behind.
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Tovra.app"});
}

TEST_F(InstallTest, ABadEntryInstallsNothing) {
    struct Case {
        const char* what;
        std::vector<Entry> bad;
    };
    // The chains show why checking each link's text is not enough. Contents/s leads to Tovra.app;
    // t reads as Tovra.app/Contents when its ".." parts are cancelled on paper, but following s
    // first ends above the bundle. Likewise Resources/top leads to Tovra.app, so "top/.." is the
    // folder around it. The hard link moves the text ".." from Contents/MacOS, where it means
    // Contents, to the bundle's top, where it means the outside.
    const Case cases[] = {
        {"a \"../\" entry", {{"../evil.txt", Kind::File, "x"}}},
        {"a \"..\" inside the bundle", {{"Tovra.app/Contents/../../evil.txt", Kind::File, "x"}}},
        {"an absolute path", {{(fs::path(folder.path()) / "evil.txt").string(), Kind::File, "x"}}},
        {"a second top-level folder", {{"Other.app/Contents/x", Kind::File, "x"}}},
        {"a top-level file", {{"evil.txt", Kind::File, "x"}}},
        {"a link to an absolute path", {{"Tovra.app/Contents/etc", Kind::Symlink, "/etc"}}},
        {"a link out of the bundle", {{"Tovra.app/Contents/up", Kind::Symlink, "../../.."}}},
        {"a link to the bundle's folder", {{"Tovra.app/Contents/up", Kind::Symlink, "../.."}}},
        // Each link's text stays inside; followed through the first, the
        // second climbs out.
        {"a chain of links out of the bundle",
         {{"Tovra.app/Contents/s", Kind::Symlink, ".."},
          {"Tovra.app/Contents/t", Kind::Symlink, "s/Contents/s/../../.."}}},
        {"a chain of links through a folder",
         {{"Tovra.app/Contents/Resources/", Kind::Folder, "", 0755},
          {"Tovra.app/Contents/Resources/top", Kind::Symlink, "../.."},
          {"Tovra.app/Contents/Resources/out", Kind::Symlink, "top/.."}}},
        // A hard link of a link carries its text to where it leads out.
        {"a hard link of a link",
         {{"Tovra.app/Contents/MacOS/", Kind::Folder, "", 0755},
          {"Tovra.app/Contents/MacOS/parent", Kind::Symlink, ".."},
          {"Tovra.app/parent", Kind::Hardlink, "Tovra.app/Contents/MacOS/parent"}}},
        {"a hard link out of the bundle",
         {{"Tovra.app/Contents/passwd", Kind::Hardlink, "/etc/passwd"}}},
        {"a device file", {{"Tovra.app/Contents/null", Kind::CharDevice, ""}}},
        {"a FIFO", {{"Tovra.app/Contents/pipe", Kind::Fifo, ""}}},
    };
    // Taken once, since no case may change the bundle and each later round relies on that.
    std::string before = describe_tree(bundle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto entries = bundle_entries("0.7.0");
        // Puts the bad entries after three good ones, so the refusal can come when part of the
        // package is already unpacked and must be cleaned up.
        entries.insert(entries.begin() + 3, c.bad.begin(), c.bad.end());
        write_archive(package, entries);
        auto installed = install_package(package.string(), bundle.string());
        EXPECT_FALSE(installed.ok());
        EXPECT_EQ(describe_tree(bundle), before);
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Tovra.app"});
        // The absolute path in the table points here, one level above what beside_bundle() covers.
        EXPECT_FALSE(fs::exists(folder.path() / "evil.txt"));
    }
}

TEST_F(InstallTest, ModesAreBoundedWhateverThePackageSays) {
    struct Case {
        const char* what;
        Entry entry;
        unsigned installed;
    };
    // Each expected mode is the packaged one masked with 0755. Write access for group and others
    // and the special bits go, so 06755 becomes 0755 and 0664 becomes 0644. Nothing is added: 0700
    // and 0600 stay private.
    const Case cases[] = {
        {"a world-writable folder", {"Tovra.app/Contents/open/", Kind::Folder, "", 0777}, 0755},
        {"a sticky folder", {"Tovra.app/Contents/sticky/", Kind::Folder, "", 01777}, 0755},
        {"a private folder", {"Tovra.app/Contents/private/", Kind::Folder, "", 0700}, 0700},
        {"a world-writable executable",
         {"Tovra.app/Contents/MacOS/w", Kind::File, "w", 0777},
         0755},
        {"a set-user-id executable", {"Tovra.app/Contents/MacOS/u", Kind::File, "u", 06755}, 0755},
        {"an owner-only executable", {"Tovra.app/Contents/MacOS/o", Kind::File, "o", 0700}, 0700},
        {"a group-writable file", {"Tovra.app/Contents/g.txt", Kind::File, "g", 0664}, 0644},
        {"a world-writable file", {"Tovra.app/Contents/a.txt", Kind::File, "a", 0666}, 0644},
        {"a private file", {"Tovra.app/Contents/p.txt", Kind::File, "p", 0600}, 0600},
    };
    auto entries = bundle_entries("0.7.0");
    // All entries travel in one package and are installed once; the loop further down only
    // inspects the result.
    for (const auto& c : cases)
        entries.push_back(c.entry);
    write_archive(package, entries);
    auto installed = install_package(package.string(), bundle.string());
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat info {};
        // Entry paths begin with Tovra.app/, so they are joined to the folder that holds the
        // bundle.
        fs::path path = apps / c.entry.path;
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.installed);
    }
}

TEST_F(InstallTest, AWriteThroughALinkInsideThePackageIsRefused) {
    // The link itself points inside, lexically; a second link through it
    // would reach out. libarchive refuses to write through links.
    auto entries = bundle_entries("0.7.0");
    entries.push_back({"Tovra.app/a/", Kind::Folder, "", 0755});
    // From Tovra.app/a this leads to Tovra.app, so c.txt would land inside the bundle. The refusal
    // is therefore about writing through a link at all, not about where it ends.
    entries.push_back({"Tovra.app/a/b", Kind::Symlink, ".."});
    entries.push_back({"Tovra.app/a/b/c.txt", Kind::File, "through a link"});
    write_archive(package, entries);
    std::string before = describe_tree(bundle);
    EXPECT_FALSE(install_package(package.string(), bundle.string()).ok());
    EXPECT_EQ(describe_tree(bundle), before);
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Tovra.app"});
}

TEST_F(InstallTest, WhatIsNotAGzipTarOfABundleInstallsNothing) {
    std::string before = describe_tree(bundle);
    struct Case {
        const char* what;
        // Writes the package when its round begins; all cases use the same path, each overwriting
        // the one before.
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a tar without gzip", [&] { write_archive(package, bundle_entries("0.7.0"), false); }},
        {"random bytes", [&] { write_file(package, std::string(5000, '\x17')); }},
        {"an empty archive", [&] { write_archive(package, {}); }},
        {"a bundle without its executable",
         [&] {
             auto entries = bundle_entries("0.7.0");
             // The other entries stay valid, so the archive unpacks well and only a look at the
             // resulting bundle can reject it.
             std::erase_if(entries, [](const Entry& e) { return e.path.ends_with("MacOS/Tovra"); });
             write_archive(package, entries);
         }},
        {"a cut-off archive",
         [&] {
             auto entries = bundle_entries("0.7.0");
             entries.push_back({"Tovra.app/Contents/big", Kind::File, std::string(100000, 'b')});
             write_archive(package, entries);
             std::string bytes = read_file(package);
             // Half of the compressed file still starts like a proper gzip archive, so the error
             // shows up only part of the way through.
             write_file(package, bytes.substr(0, bytes.size() / 2));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_FALSE(install_package(package.string(), bundle.string()).ok());
        EXPECT_EQ(describe_tree(bundle), before);
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Tovra.app"});
    }
}

TEST_F(InstallTest, AFailedSwapPutsThePreviousBundleBack) {
    write_archive(package, bundle_entries("0.7.0"));
    std::string before = describe_tree(bundle);
    InstallOptions options;
    // EINVAL reports that the exchange is not available, which sends the installer to the swap by
    // two renames.
    options.exchange = [](const std::string&, const std::string&) { return EINVAL; };
    // Counts the renames: the first moves the old bundle away, the second fails, and the third
    // brings the old one back.
    int calls = 0;
    options.rename = [&](const std::string& from, const std::string& to) {
        // The second step, moving the new bundle in, fails.
        if (++calls == 2)
            return EXDEV;
        // The hook answers like the real step: zero for success, otherwise the error number.
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    auto installed = install_package(package.string(), bundle.string(), options);
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().message.find("cannot move the new bundle in"), std::string::npos);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(describe_tree(bundle), before);
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Tovra.app"});
}

TEST_F(InstallTest, TheBundlesTradePlacesInOneStepWhereTheFileSystemOffersIt) {
    struct Case {
        const char* what;
        int exchange; // what the exchange answers; -1 for the real one
        bool installs;
        int renames; // steps of the two-step swap taken
    };
    // ENOSYS, EINVAL and EOPNOTSUPP mean that the exchange does not exist here, so two renames
    // take its place. EACCES is a real refusal and must end the installation without trying them.
    // The first case uses the real exchange and expects no rename, so the scratch folder has to
    // lie on a file system that offers it.
    const Case cases[] = {
        {"the exchange offered", -1, true, 0},         {"an old kernel", ENOSYS, true, 2},
        {"a file system without it", EINVAL, true, 2}, {"nor that flag", EOPNOTSUPP, true, 2},
        {"an exchange refused", EACCES, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed in every round, because the previous one removed the bundle at its end.
        make_bundle(bundle, "0.6.0");
        std::string before = describe_tree(bundle);
        write_archive(package, bundle_entries("0.7.0"));
        InstallOptions options;
        // For -1 the option keeps its default, which performs the real exchange.
        if (c.exchange >= 0)
            options.exchange = [&](const std::string&, const std::string&) { return c.exchange; };
        int renames = 0;
        options.rename = [&](const std::string& from, const std::string& to) {
            ++renames;
            return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        };
        auto installed = install_package(package.string(), bundle.string(), options);
        EXPECT_EQ(installed.ok(), c.installs) << (installed ? "" : installed.error().message);
        EXPECT_EQ(renames, c.renames);
        if (c.installs)
            EXPECT_EQ(read_file(bundle / "Contents/Resources/release.txt"), "0.7.0");
        else
            EXPECT_EQ(describe_tree(bundle), before);
        // The previous bundle goes with the staging folder either way.
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Tovra.app"});
        fs::remove_all(bundle);
    }
}

TEST_F(InstallTest, OnlyABundleIsReplaced) {
    write_archive(package, bundle_entries("0.7.0"));
    fs::path loose = folder.path() / "bin";
    // Has the same contents as a bundle but lies in a folder called "bin", so the refusal depends
    // on the path and not on what is inside.
    make_bundle(loose, "0.6.0");
    auto installed = install_package(package.string(), loose.string());
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().message.find("does not run from a bundle"), std::string::npos);
}

} // namespace
} // namespace tovra::update::test
