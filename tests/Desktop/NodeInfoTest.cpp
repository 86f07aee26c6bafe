// The drawer's file-system entries: paths from their parents, which entries
// are shown and which can be opened.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "DesktopFixture.h"
#include "ZVNodeInfo.h"

namespace ZV_UNIT_ID {

class NodeInfoTest : public zvtest::DesktopFixture {};

TEST_F(NodeInfoTest, PathsVisibilityAndKindsOfEntries)
{
    // A child of "/" is "/name", not "//name"; deeper ones join with "/".
    std::shared_ptr<ZVNodeInfo> top = makeZVNodeInfo(nullptr, "/");
    std::shared_ptr<ZVNodeInfo> tmp = makeZVNodeInfo(top, "tmp");
    EXPECT_EQ("/tmp", tmp->absolutePath());
    EXPECT_EQ("/tmp/x", makeZVNodeInfo(tmp, "x")->absolutePath());
    EXPECT_EQ("home", makeZVNodeInfo(nullptr, "/srv/home/")->lastPathComponent());

    mkdir((root + "/tree").c_str(), 0755);
    mkdir((root + "/tree/Folder").c_str(), 0755);
    std::ofstream(root + "/tree/file.txt") << "x";
    std::ofstream(root + "/tree/.hidden") << "x";
    ASSERT_EQ(0, symlink((root + "/tree/Folder").c_str(), (root + "/tree/link").c_str()));
    ASSERT_EQ(0, symlink((root + "/nowhere").c_str(), (root + "/tree/broken").c_str()));
    std::shared_ptr<ZVNodeInfo> tree = makeZVNodeInfo(nullptr, root + "/tree");
    EXPECT_EQ(5u, tree->subNodes().size());
    std::vector<std::string> shown;
    for (auto& n : tree->visibleSubNodes())
        shown.push_back(n->relativePath());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ((std::vector<std::string>{"Folder", "broken", "file.txt", "link"}), shown);

    const struct {
        const char* name;
        bool directory, link, readable;
        const char* type;
    } cases[] = {
        {"Folder", true, false, true, "Directory"},
        {"file.txt", false, false, true, "Non-Directory"},
        {"link", true, true, true, "Directory"},       // followed to its folder
        {"broken", false, true, false, "Non-Directory"}, // shown, but not to be opened
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ZVNodeInfo> n = makeZVNodeInfo(tree, c.name);
        EXPECT_EQ(c.directory, n->isDirectory());
        EXPECT_EQ(c.link, n->isLink());
        EXPECT_EQ(c.readable, n->isReadable());
        EXPECT_STREQ(c.type, n->fsType());
    }
    // A file has no entries; a folder that is gone has none either.
    EXPECT_TRUE(makeZVNodeInfo(tree, "file.txt")->subNodes().empty());
    EXPECT_TRUE(makeZVNodeInfo(tree, "gone")->subNodes().empty());
    EXPECT_FALSE(makeZVNodeInfo(tree, ".hidden")->isVisible());
    EXPECT_FALSE(makeZVNodeInfo(tree, "")->isVisible());
}

} // namespace ZV_UNIT_ID
