/*
 * Parses small XML texts into ZVStanza trees, writes trees back out, and checks both directions.
 * Most tests follow one loop: a tree is built by hand with element() or by a loader, write() turns
 * it into text, a loader reads that text again, and sameTree() compares the two. Failure is
 * signalled differently along the way: the single-document loaders give an empty pointer,
 * loadXMLMultiple clears ok on the object it was called on, and the writers return false. Tests
 * that need real files use a fixture that gives each of them a fresh temporary directory.
 */
#include "ZVStanza.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVFile.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

typedef boost::shared_ptr<ZVStanza> StanzaPtr;

// Gives back whatever reached the stream even when the write fails, so a caller's later parse or
// comparison can fail as well.
std::string write(const ZVStanza& s, int indent = 0)
{
    std::stringstream out;
    // EXPECT rather than ASSERT: a fatal gtest assertion needs a function returning void, and this
    // one returns a string.
    EXPECT_TRUE(s.toStringInternal(out, indent, std::string()));
    return out.str();
}

// Tags, attributes, texts and children, recursively.
::testing::AssertionResult sameTree(const ZVStanza& a, const ZVStanza& b)
{
    if (a.tag != b.tag)
        return ::testing::AssertionFailure() << "tag " << a.tag << " vs " << b.tag;
    if (a.text != b.text)
        return ::testing::AssertionFailure() << "text of " << a.tag << ": [" << a.text << "] vs ["
                                             << b.text << "]";
    // Sizes are compared before the loop because it indexes both vectors with the same i.
    // Attributes are matched by position, so the same attributes in another order count as a
    // difference.
    if (a.attributes.size() != b.attributes.size())
        return ::testing::AssertionFailure() << "attribute count of " << a.tag;
    for (size_t i = 0; i < a.attributes.size(); ++i)
        if (a.attributes[i]->name != b.attributes[i]->name ||
            a.attributes[i]->value != b.attributes[i]->value)
            return ::testing::AssertionFailure()
                   << "attribute " << a.attributes[i]->name << "=[" << a.attributes[i]->value
                   << "] vs " << b.attributes[i]->name << "=[" << b.attributes[i]->value << "]";
    if (a.children.size() != b.children.size())
        return ::testing::AssertionFailure() << "child count of " << a.tag;
    for (size_t i = 0; i < a.children.size(); ++i) {
        ::testing::AssertionResult r = sameTree(*a.children[i], *b.children[i]);
        // The innermost failure is passed up unchanged, so the message names the node that differs
        // and not its ancestors.
        if (!r)
            return r;
        // Parent links are checked in b only, which is the re-read tree in the calls here. The
        // link of the root passed in is not looked at.
        if (b.children[i]->parent != &b)
            return ::testing::AssertionFailure() << "parent link of " << b.children[i]->tag;
    }
    return ::testing::AssertionSuccess();
}

// Makes a detached node; callers hang it into a tree with addStanza. The tag may carry a namespace
// in the form "uri^local".
StanzaPtr element(const std::string& tag, const std::string& text = std::string())
{
    StanzaPtr s(new ZVStanza());
    s->tag = tag;
    s->text = text;
    return s;
}

class ZVStanzaFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path replaces each % with a random hex digit, so test processes running at the
        // same time get different directories.
        m_dir = fs::temp_directory_path() / fs::unique_path("zvstanza-%%%%-%%%%");
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports a failure instead of throwing out of TearDown.
        boost::system::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path put(const std::string& name, const std::string& bytes)
    {
        const fs::path p = m_dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller opens the path. Binary mode keeps the bytes exactly as given.
        std::ofstream(p.string(), std::ios::binary) << bytes;
        return p;
    }
    fs::path m_dir;
};

TEST(ZVStanzaTest, LookupsIgnoreCaseAndTakeTheFirstMatch)
{
    // XML names are case-sensitive, so K and k are two legal attributes and b and B two distinct
    // elements. Only the lookups fold case, which is why each finds the first of its pair.
    StanzaPtr a = ZVStanza::loadXMLSingle("<a K='v1' k='v2'><b>1</b><B>2</B><c/></a>", false);
    ASSERT_TRUE(a);
    EXPECT_EQ("a", a->tag);
    EXPECT_EQ(a->children[0].get(), a->findStanza("b"));
    EXPECT_EQ(a->children[0].get(), a->findStanza("B"));
    EXPECT_EQ("1", a->findStanzaText("B"));
    // Addresses are compared, not contents: a miss must return a reference to the shared empty
    // string, since a reference to a temporary would dangle.
    EXPECT_EQ(&ZVStanza::g_emptyString, &a->findStanzaText("missing"));
    // "bb" starts with an existing tag, and "kk" and "ab" below play the same trick: a match on a
    // prefix alone is not enough.
    EXPECT_EQ(nullptr, a->findStanza("bb"));
    EXPECT_EQ("v1", a->findAttrValue("k"));
    EXPECT_EQ(nullptr, a->findAttr("kk"));
    EXPECT_EQ("", a->findAttrValue("kk"));
    EXPECT_TRUE(a->tagMatches("A"));
    EXPECT_FALSE(a->tagMatches("ab"));
    const std::map<std::string, std::string> dict = a->topTagDict();
    // The dictionary keeps the case of the tags, so b and B stay separate keys, unlike in
    // findStanza.
    EXPECT_EQ(3u, dict.size());
    EXPECT_EQ("1", dict.at("b"));
    EXPECT_EQ("2", dict.at("B"));
    EXPECT_EQ(a->children[2].get(), a->getStanza(2));
    EXPECT_EQ(nullptr, a->getStanza(3));
    std::string seen;
    a->scanStanzas([&](ZVStanza& s) { seen += s.tag; });
    EXPECT_EQ("bBc", seen);
    const ZVStanza& ca = *a;
    EXPECT_EQ(a->children[2].get(), ca.findStanza("C"));
}

// The text of an element is gathered from both sides of its children and trimmed once at the ends.
// Two blanks after x and one before y therefore leave three between them, while the leading blanks
// and the final line break go. The &#233; reference arrives as the UTF-8 bytes C3 A9.
TEST(ZVStanzaTest, TextsAreJoinedTrimmedAndDecoded)
{
    StanzaPtr a = ZVStanza::loadXMLSingle(
        "<a>  x  <b>\n\t</b> y &#233;&quot;&amp;&lt;&apos;<![CDATA[<z>]]>\n</a>", false);
    ASSERT_TRUE(a);
    EXPECT_EQ("x   y \xC3\xA9\"&<'<z>", a->text);
    EXPECT_EQ("", a->findStanzaText("b"));
}

TEST(ZVStanzaTest, NamespacesNameTagsByUri)
{
    const char* doc =
        "<t xmlns='urn:U' xmlns:p='urn:P' p:at='1' plain='2'><c/><p:d/><e xmlns=''/></t>";
    StanzaPtr t = ZVStanza::loadXMLSingle(doc, true);
    ASSERT_TRUE(t);
    EXPECT_EQ("urn:U^t", t->tag);
    ASSERT_EQ(2u, t->attributes.size());  // declarations are not attributes
    EXPECT_EQ("urn:P^at", t->attributes[0]->name);
    // A default namespace does not apply to attributes without a prefix, so this name stays bare
    // while the element t gets urn:U.
    EXPECT_EQ("plain", t->attributes[1]->name);
    EXPECT_EQ("urn:U^c", t->children[0]->tag);
    EXPECT_EQ("urn:P^d", t->children[1]->tag);
    // xmlns='' cancels the inherited default namespace, which leaves the tag without a URI part.
    EXPECT_EQ("e", t->children[2]->tag);
    EXPECT_EQ(1u, t->topTagDict().count("d"));  // local names only

    const std::string out = write(*t);
    // Position 0 means the output starts with the declaration; a match further in would fail.
    EXPECT_EQ(0u, out.find("<t xmlns='urn:U'"));
    EXPECT_NE(std::string::npos, out.find("  <c/>\n"));  // same namespace: no declaration
    StanzaPtr back = ZVStanza::loadXMLSingle(out.c_str(), true);
    ASSERT_TRUE(back) << out;
    EXPECT_TRUE(sameTree(*t, *back)) << out;

    // Without namespace processing the names stay as written.
    StanzaPtr raw = ZVStanza::loadXMLSingle(doc, false);
    ASSERT_TRUE(raw);
    EXPECT_EQ("p:d", raw->children[1]->tag);
    // With namespace processing off, a declaration is an ordinary attribute and takes its place in
    // document order.
    EXPECT_EQ("xmlns", raw->attributes[0]->name);
}

TEST(ZVStanzaTest, MultipleDocumentsBecomeChildrenOfXml)
{
    ZVStanza root;
    // The temporary string lives until the end of the full statement, so the range stays valid for
    // the whole parse.
    root.loadXMLMultiple(ZVByteRange(std::string("<a>1</a> <b x='y'/>")), false);
    EXPECT_TRUE(root.ok);
    EXPECT_EQ("xml", root.tag);
    ASSERT_EQ(2u, root.children.size());
    EXPECT_EQ("1", root.findStanzaText("a"));
    EXPECT_EQ(&root, root.children[1]->parent);
    EXPECT_EQ(nullptr, root.cursor);

    // In turn: an element left open, a mismatched end tag, an XML declaration, which is legal only
    // at the very start of a document, an attempt to close and reopen the surrounding xml element,
    // and a control byte XML forbids.
    const char* bad[] = {"<a>", "<a></b>", "<?xml version='1.0'?><a/>", "</xml><xml>", "<a/>\x01"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        root.loadXMLMultiple(ZVByteRange(std::string(b)), true);
        EXPECT_FALSE(root.ok);
    }
    // The same object has just failed several loads, so this also shows that a new load sets ok
    // again and leaves no children from earlier ones.
    root.loadXMLMultiple(ZVByteRange(), false);  // nothing: an empty xml element
    EXPECT_TRUE(root.ok);
    EXPECT_TRUE(root.children.empty());
}

TEST(ZVStanzaTest, SingleDocumentFailures)
{
    // In turn: no input, plain text, crossed tags, two roots, a repeated attribute and an
    // undeclared prefix. The last is an error only under namespace processing, hence the true
    // below.
    const char* bad[] = {"", "not xml", "<a><b></a>", "<a/><b/>", "<a x='1' x='2'/>",
                         "<p:a xmlns:q='u'/>"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(ZVStanza::loadXMLSingle(b, true));
    }
    EXPECT_FALSE(ZVStanza::loadXMLSingle(nullptr, false));
    EXPECT_TRUE(ZVStanza::loadXMLSingle("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", false));
    // Byte E9 is é in ISO-8859-1. The loader follows the declared encoding and stores the text as
    // UTF-8, here C3 A9.
    EXPECT_EQ("\xC3\xA9",
              ZVStanza::loadXMLSingle("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", false)->text);
}

TEST(ZVStanzaTest, RefusesHostileNestingAndEntityExpansion)
{
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "<d>";
    for (int i = 0; i < 200; ++i)
        deep += "</d>";
    // 200 levels is still ordinary input, so a nesting limit must lie above that.
    EXPECT_TRUE(ZVStanza::loadXMLSingle(deep.c_str(), false));
    std::string tooDeep;
    for (int i = 0; i < 100000; ++i)
        tooDeep += "<d>";
    EXPECT_FALSE(ZVStanza::loadXMLSingle(tooDeep.c_str(), false));

    // Each entity refers eight times to the one before it, so e11 stands for 8^11 = 8589934592
    // copies of e0, although the document itself is tiny. It must be refused, not expanded.
    std::string bomb = "<!DOCTYPE a [<!ENTITY e0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>";
    for (int i = 1; i < 12; ++i)
        bomb += "<!ENTITY e" + std::to_string(i) + " '" +
                std::string() + "&e" + std::to_string(i - 1) + ";&e" + std::to_string(i - 1) + ";" +
                "&e" + std::to_string(i - 1) + ";&e" + std::to_string(i - 1) + ";" +
                "&e" + std::to_string(i - 1) + ";&e" + std::to_string(i - 1) + ";" +
                "&e" + std::to_string(i - 1) + ";&e" + std::to_string(i - 1) + ";'>";
    bomb += "]><a>&e11;</a>";
    EXPECT_FALSE(ZVStanza::loadXMLSingle(bomb.c_str(), false));
    // No external entity is ever fetched or read.
    EXPECT_EQ("", ZVStanza::loadXMLSingle(
                      "<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&x;</a>", false)->text);
}

// Children come before the element's own text, and both sit two blanks deeper than the tag. The
// indent argument shifts the whole block, so with 4 the children start at column 6. With -1 the
// blanks vanish but the line breaks stay.
TEST(ZVStanzaTest, WritesTheDocumentedLayout)
{
    StanzaPtr a = element("a", "hello");
    a->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr("x", "1")));
    a->addStanza(element("b"));
    EXPECT_EQ("<a x='1'>\n  <b/>\n  hello\n</a>\n", write(*a, 0));
    EXPECT_EQ("    <a x='1'>\n      <b/>\n      hello\n    </a>\n", write(*a, 4));
    EXPECT_EQ("<a x='1'>\n<b/>\nhello\n</a>\n", write(*a, -1));
    EXPECT_EQ("<b/>\n", write(*element("b")));
    EXPECT_EQ("<t>\n  x\n</t>\n", write(*element("t", "x")));
}

struct EscapeCase {
    const char* name;
    std::string value;
};

// Each value is used both as an attribute and as a text, because the two need different escaping.
// A parser turns a raw CR LF into LF, and raw tabs and line breaks in an attribute into blanks, so
// these survive only if written as character references. No value begins or ends with a blank,
// since the loader would trim it from the text.
TEST(ZVStanzaTest, AnyTextReadsBackAsWritten)
{
    const EscapeCase cases[] = {
        {"markup", "<b>&amp;</b>"},
        {"quotes", "it's \"quoted\""},
        {"closing cdata", "]]> and ]]"},
        {"line breaks and tabs", "a\r\nb\tc\nd\re"},
        {"entity-looking", "&#233; &lt; &unknown;"},
        {"utf-8", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"inner blanks", "x    y"},
        {"xml declaration", "<?xml version='1.0'?>"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        StanzaPtr root = element("state");
        root->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr("v", c.value)));
        root->addStanza(element("t", c.value));
        const std::string out = write(*root);
        StanzaPtr back = ZVStanza::loadXMLSingle(out.c_str(), false);
        ASSERT_TRUE(back) << out;
        EXPECT_TRUE(sameTree(*root, *back)) << out;
    }
}

TEST(ZVStanzaTest, CharactersXmlCannotHoldAreReplaced)
{
    // The explicit length 7 is needed because the string holds a NUL, where a plain literal would
    // end.
    StanzaPtr root = element("a", std::string("x\x01y\xFFz\0w", 7));
    // C0 AF is an overlong UTF-8 form and invalid. Each of its bytes is replaced separately, so
    // two replacement characters are expected at the end.
    root->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr("v", "\x1B[0m\xC0\xAF")));
    const std::string out = write(*root);
    StanzaPtr back = ZVStanza::loadXMLSingle(out.c_str(), false);
    ASSERT_TRUE(back) << out;
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ("x" + r + "y" + r + "z" + r + "w", back->text);
    EXPECT_EQ(r + "[0m" + r + r, back->findAttrValue("v"));
}

TEST(ZVStanzaTest, RefusesToWriteWhatWouldNotParse)
{
    // In turn: an empty name, a leading digit, a blank, a markup character, a namespace without a
    // local name, and a colon inside the local name.
    const char* tags[] = {"", "1a", "a b", "a<", "urn:x^", "urn:x^p:l"};
    for (const char* t : tags) {
        SCOPED_TRACE(t);
        std::stringstream out;
        EXPECT_FALSE(element(t)->toStringInternal(out, 0, std::string()));
    }
    StanzaPtr a = element("a");
    a->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr("bad name", "v")));
    std::stringstream out;
    EXPECT_FALSE(a->toStringInternal(out, 0, std::string()));

    // A namespace of 512 characters or more is refused, also deep in a tree.
    StanzaPtr root = element("root");
    root->addStanza(element(std::string(511, 'n') + "^ok"));
    root->addStanza(element(std::string(512, 'n') + "^big"));
    std::stringstream out2;
    EXPECT_FALSE(root->toStringInternal(out2, 0, std::string()));
    // The child with 511 characters can be written alone, so the refusal above comes from its
    // sibling with 512.
    std::stringstream out3;
    EXPECT_TRUE(root->children[0]->toStringInternal(out3, 0, std::string()));
}

TEST(ZVStanzaTest, NamespacedTreesReadBackTheSame)
{
    StanzaPtr root = element("urn:a^root");
    StanzaPtr same = element("urn:a^same", "1");
    StanzaPtr other = element("urn:b^other");
    // The writer has to cancel the default namespace here, or the element would read back as urn:a
    // or urn:b. The urn:a^deep child below it must then declare its namespace anew.
    StanzaPtr none = element("plain");  // no namespace below a namespaced parent
    StanzaPtr lang = element("urn:b^x");
    // The prefix xml is bound to this URI by the XML namespace standard and needs no declaration.
    lang->attributes.push_back(
        boost::shared_ptr<ZVAttr>(new ZVAttr("http://www.w3.org/XML/1998/namespace^lang", "fr")));
    // Three attributes share the local name k and differ only by namespace. The two with a URI
    // need different prefixes, or the element would carry a duplicate attribute.
    lang->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr("urn:c^k", "v")));
    lang->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr("urn:d^k", "w")));
    lang->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr("k", "u")));
    root->addStanza(same);
    root->addStanza(other);
    other->addStanza(none);
    none->addStanza(element("urn:a^deep"));
    root->addStanza(lang);
    const std::string out = write(*root);
    StanzaPtr back = ZVStanza::loadXMLSingle(out.c_str(), true);
    ASSERT_TRUE(back) << out;
    EXPECT_TRUE(sameTree(*root, *back)) << out;
}

TEST_F(ZVStanzaFileTest, LoadsFilesFromTheCurrentPosition)
{
    std::string big = "<list>";
    for (int i = 0; i < 2000; ++i)  // several 4096-byte blocks
        big += "<item n='" + std::to_string(i) + "'>text " + std::to_string(i) + "</item>";
    big += "</list>";
    // The four leading bytes would make the document ill-formed, so the load succeeds only if it
    // starts where the read below stopped.
    ZVFile f(put("big.xml", "skip" + big), ZVFile::ReadOnly);
    char skip[4];
    f.read(skip, 4);
    StanzaPtr list = ZVStanza::loadXMLFileSingle(f, false);
    ASSERT_TRUE(list);
    ASSERT_EQ(2000u, list->children.size());
    EXPECT_EQ("text 1999", list->children[1999]->text);
    EXPECT_EQ("1999", list->children[1999]->findAttrValue("N"));
}

TEST_F(ZVStanzaFileTest, FileFailuresGiveNoTree)
{
    {
        ZVFile empty(put("empty.xml", ""), ZVFile::ReadOnly);
        EXPECT_FALSE(ZVStanza::loadXMLFileSingle(empty, false));
    }
    {
        ZVFile junk(put("junk.xml", "{\"json\": true}"), ZVFile::ReadOnly);
        EXPECT_FALSE(ZVStanza::loadXMLFileSingle(junk, false));
    }
    {
        ZVFile truncated(put("cut.xml", "<a><b>"), ZVFile::ReadOnly);
        EXPECT_FALSE(ZVStanza::loadXMLFileSingle(truncated, false));
    }
    {
        // A write-only handle cannot be read: the failure is caught, not thrown.
        ZVFile unreadable(put("wo.xml", "<a/>"), ZVFile::WriteOnly);
        EXPECT_FALSE(ZVStanza::loadXMLFileSingle(unreadable, false));
    }
}

// Has an independent parser judge the output: three trees, each written at three indents, give
// nine files for one command. It needs xmllint on the path, and --noout makes it parse without
// printing the document, so exit code 0 means every file was well-formed.
TEST_F(ZVStanzaFileTest, XmllintAcceptsEveryWrittenFile)
{
    std::vector<StanzaPtr> trees;
    // Loaded without namespaces, so content:encoded and its declaration must pass through as plain
    // names. The atom tree below is loaded with them, so there the writer has to produce the
    // declarations itself.
    StanzaPtr feed = ZVStanza::loadXMLSingle(
        "<rss version='2.0' xmlns:content='http://purl.org/rss/1.0/modules/content/'>"
        "<channel><title>Caf&#233; &amp; co</title><item><content:encoded>&lt;p&gt;hi&lt;/p&gt;"
        "</content:encoded><enclosure url='http://h/x.zelvo?a=1&amp;b=2' type='application/x-zelvo'/>"
        "</item></channel></rss>",
        false);
    ASSERT_TRUE(feed);
    trees.push_back(feed);
    StanzaPtr atom = ZVStanza::loadXMLSingle(
        "<feed xmlns='http://www.w3.org/2005/Atom' xml:lang='en'><entry><title type='html'>"
        "a &lt; b</title><link href='x' xmlns:z='urn:z' z:rel='r'/></entry><q xmlns=''/></feed>",
        true);
    ASSERT_TRUE(atom);
    trees.push_back(atom);
    StanzaPtr state = element("ZelvoState");
    state->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr("FileVersion", "1.2")));
    state->addStanza(element("Name", "a\"b'c<d>&e\r\n\tf"));
    // A control byte, a byte that never occurs in UTF-8, and a lead byte with nothing after it.
    state->addStanza(element("Bad", std::string("\x02\xFE\xC3", 3)));
    trees.push_back(state);

    std::string files;
    for (size_t i = 0; i < trees.size(); ++i) {
        for (int indent : {0, 3, -1}) {
            // One is added to the indent so that -1 gives a file name without a minus sign.
            const fs::path p = m_dir / ("out" + std::to_string(i) + "_" + std::to_string(indent + 1) + ".xml");
            ZVFile f(p, ZVFile::ReadWrite | ZVFile::Create | ZVFile::FailIfExists | ZVFile::DeleteFirst);
            ASSERT_TRUE(trees[i]->writeFile(f, indent));
            files += " '" + p.string() + "'";
        }
    }
    const std::string cmd = "xmllint --noout" + files + " 2>&1";
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
}

TEST_F(ZVStanzaFileTest, WriteFileWritesNothingOnFailure)
{
    const fs::path p = m_dir / "fail.xml";
    ZVFile f(p, ZVFile::ReadWrite | ZVFile::Create | ZVFile::FailIfExists | ZVFile::DeleteFirst);
    StanzaPtr root = element("root");
    root->addStanza(element("ok"));
    // The refused child comes last, after content that can be written. A writer that sent its
    // output straight to the file would already have left bytes there, and the size check would
    // show them.
    root->addStanza(element(std::string(600, 'n') + "^big"));
    EXPECT_FALSE(root->writeFile(f, 0));
    EXPECT_EQ(0, f.getSize());
    EXPECT_TRUE(root->children[0]->writeFile(f, 2));
    EXPECT_EQ(8, f.getSize());  // "  <ok/>\n"
}

}  // namespace

}  // namespace ZV_UNIT_ID
