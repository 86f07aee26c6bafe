#include "SwfObject.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// Runs the script in node with a minimal page around it, the way the local
// player pages call it, and returns what the script printed.
std::string runInNode(const std::string& page)
{
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("zvswf-%%%%-%%%%");
    fs::create_directories(dir);
    const std::vector<char> js = GetSwfObject();
    std::ofstream((dir / "swfobject.js").string(), std::ios::binary).write(js.data(), js.size());
    std::ofstream((dir / "page.js").string()) << R"(
const vm = require('vm'), fs = require('fs');
const out = [];
const el = { innerHTML: '' };
const ctx = {
  document: { getElementById: id => (id === 'player' ? el : null), title: 'T',
              location: { search: '', replace: u => out.push('redirect ' + u) } },
  navigator: { plugins: { 'Shockwave Flash': { description: 'Shockwave Flash 9.0 r124' } } },
  window: { location: 'http://127.0.0.1:60513/page' },
  print: s => out.push(String(s)), el: el,
};
vm.createContext(ctx);
vm.runInContext(fs.readFileSync(__dirname + '/swfobject.js', 'utf8'), ctx);
vm.runInContext(fs.readFileSync(__dirname + '/body.js', 'utf8'), ctx);
console.log(out.join('\n'));
)";
    std::ofstream((dir / "body.js").string()) << page;
    const std::string cmd = "node '" + (dir / "page.js").string() + "' 2>&1";
    std::string result;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            result.append(buf, n);
        pclose(p);
    }
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

bool haveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

TEST(SwfObjectTest, EmbedsThePlayerWithItsVariables)
{
    ASSERT_TRUE(haveNode()) << "node is needed (scripts/install-deps.sh)";
    const std::string out = runInNode(R"(
var so = new SWFObject('/embed/flvplayer.swf', 'mpl', '400', '300', '8', '#000000');
so.addParam('allowfullscreen', 'true');
so.addVariable('file', '/stream/ABC?x=1&y="2"');
so.setAttribute('extra', 5);
print(so.getAttribute('extra') + ' ' + so.getVariable('file'));
print(so.write('player'));
print(el.innerHTML);
print(new deconcept.SWFObject('a.swf', 'b', 1, 1, '10.1').write('player'));
print(new SWFObject('a.swf', 'b', 1, 1, '8').write('missing'));
print(typeof FlashObject + ' ' + typeof getQueryParamValue);
)");
    EXPECT_NE(std::string::npos, out.find("5 /stream/ABC?x=1&y=\"2\"\ntrue\n<embed ")) << out;
    EXPECT_NE(std::string::npos, out.find("src=\"/embed/flvplayer.swf\"")) << out;
    EXPECT_NE(std::string::npos, out.find("allowfullscreen=\"true\"")) << out;
    EXPECT_NE(std::string::npos, out.find("bgcolor=\"#000000\"")) << out;
    // Values are escaped into the markup, never break out of their attribute.
    EXPECT_NE(std::string::npos,
              out.find("flashvars=\"file=%2Fstream%2FABC%3Fx%3D1%26y%3D%222%22\"")) << out;
    // A player older than the version asked for is not embedded.
    EXPECT_NE(std::string::npos, out.find("\nfalse\nfalse\nfunction function")) << out;
}

TEST(SwfObjectTest, EachCallGivesAnIndependentCopy)
{
    std::vector<char> a = GetSwfObject();
    const std::vector<char> b = GetSwfObject();
    EXPECT_EQ(a, b);
    ASSERT_FALSE(a.empty());
    a[0] = 'X';
    EXPECT_EQ(b, GetSwfObject());
}

}  // namespace

}  // namespace ZV_UNIT_ID
