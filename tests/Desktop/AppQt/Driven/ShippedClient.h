#pragma once

// The shipped `zelvo` driven from outside, as its user meets it: started
// with a HOME of its own and only the options a user has, its windows read
// through the session's accessibility bus (what a screen reader sees: each
// widget's role, name, state and place on the screen) and its input given
// with xdotool (the pointer and the keyboard of the X server).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "Qt/QtTestHelpers.h"

namespace zvdriven {

// One accessible object of the client: a window, a button, a list's row.
struct AccessibleNode {
    int depth = 0;
    QString role, name, description, text;
    QRect box;
    QStringList states;

    bool has(const char* state) const { return states.contains(QString::fromLatin1(state)); }
    bool shown() const { return has("showing") && box.width() > 0 && box.height() > 0; }
    QPoint centre() const { return box.center(); }
};

// The client's objects in the order a screen reader walks them: each
// node's children follow it, one level deeper.
class AccessibleTree {
public:
    AccessibleTree() = default;
    explicit AccessibleTree(std::vector<AccessibleNode> nodes) : m_nodes(std::move(nodes)) {}

    const std::vector<AccessibleNode>& nodes() const { return m_nodes; }
    bool empty() const { return m_nodes.empty(); }
    // The shown objects of `role` (and `name` unless empty), within the
    // object at `within` (-1: anywhere), in order.
    std::vector<int> findAll(const QString& role, const QString& name = QString(), int within = -1) const;
    // The first of them, or -1.
    int find(const QString& role, const QString& name = QString(), int within = -1) const;
    const AccessibleNode& at(int i) const { return m_nodes.at(static_cast<std::size_t>(i)); }
    // The children of the object at i.
    std::vector<int> children(int i) const;
    // The shown list that follows the label `caption` ("Packages you received").
    int listCaptioned(const QString& caption) const;
    // The row of that list whose text begins with `name`, or -1.
    int rowOf(const QString& caption, const QString& name) const;
    // The composer's entry field beside its label `label` ("To:"), or -1.
    int composerField(const char* label) const;
    // The client's shown top-level window titled `title`, or -1.
    int window(const QString& title) const;
    // The texts within the object at `within` that do not fit their
    // widget ("label 'text' needs N px of M"), as the client's font
    // measures them: a one-line text on its line, a wrapped label's lines
    // in its height.
    std::vector<std::string> cutTexts(int within) const;
    // Every line, for a failure's message.
    std::string dump() const;

private:
    std::vector<AccessibleNode> m_nodes;
};

class ShippedClient {
public:
    // The client lives in `home`: its HOME, settings, data and runtime
    // folders.
    explicit ShippedClient(const std::string& home);
    ~ShippedClient();

    // Whether the tools the driver needs are here; names the first missing.
    static bool toolsPresent(std::string* missing);
    // Turns the session's accessibility on (as a screen reader does), so
    // that the client, started after, shows its widgets on the bus.
    static bool enableAccessibility();

    // Starts `zelvo ARGS` in `workingDir` (the home when empty).
    bool start(const QStringList& args, const QString& workingDir = QString());
    // Later starts go through `prefix` (such as nsenter into a network
    // namespace), which must exec the client so that its pid is the
    // client's.
    void setLauncher(const QStringList& prefix) { m_launcher = prefix; }
    // `zelvo ARGS` started again as its user would, with the same HOME, in
    // `workingDir`: a second copy, which hands its files to the running
    // one. True once it ended with exit 0.
    bool startAgain(const QStringList& args, const QString& workingDir) const;
    QProcess& process() { return m_process; }
    // SIGTERM, then waits for the exit; true on a clean exit 0.
    bool stop();

    // What the bus shows of the client now (empty while it shows nothing,
    // or when the bus cannot be read: the reason goes to stderr).
    AccessibleTree tree() const;
    // Reads the tree until `ready` holds or `ms` pass; `last` gets the last
    // tree read.
    bool waitFor(const std::function<bool(const AccessibleTree&)>& ready, int ms, AccessibleTree* last = nullptr) const;

    // Input as the user gives it: a click at a point of the screen, keys
    // by their X names ("ctrl+w", "Escape"), text typed.
    bool click(const QPoint& at) const;
    bool key(const QString& keys) const;
    bool type(const QString& text) const;
    // Brings the client's window titled `title` to the top, as a window
    // manager does for the window a user turns to (the tests' X server has
    // none: a later window covers an earlier one); `focus` gives it the
    // keyboard as well.
    bool raise(const QString& title) const;
    bool focus(const QString& title) const;
    // Brings the client's top-level window that covers `box` to the top
    // (an alert, which has no title of its own).
    bool raiseAt(const QRect& box) const;

    // Picks `item` from the main window's menu `menu`, as the user does
    // with the pointer.
    bool chooseMenu(const QString& menu, const QString& item) const;
    // The window titled `title` focused until the toolkit says it is the
    // active one (with no window manager a click on another window is
    // lost until then).
    bool activate(const QString& title) const;
    // The main window's Sent list shown, until the row of `name` reads
    // `delivered` (its progress given way to the date it completed) or
    // `ms` have passed.
    bool waitSentRow(const QString& name, const QRegularExpression& delivered, int ms,
                     AccessibleTree* last = nullptr) const;

    // The screen's pixels inside `box`.
    static QImage grab(const QRect& box);
    // Keeps an image under build/release/Desktop/artefacts; true once saved.
    static bool keep(const QImage& image, const QString& name);

    const std::string& home() const { return m_home; }

private:
    static bool xdotool(const QStringList& args);
    // One read through the reader, started when there is none; false when
    // it died or gave no answer in time (it is then stopped, for the next
    // read to start afresh).
    bool readTree(std::vector<AccessibleNode>* nodes) const;
    void stopReader() const;

    std::string m_home;
    QProcess m_process;
    QStringList m_launcher;
    // The bus reader of this client's whole life: each look is a line on
    // its pipes, not a program's start.
    mutable std::unique_ptr<QProcess> m_reader;
};

// Screens are compared as the other desktop tests compare theirs.
using zvtest::differingShare;

// The sha256 of a file's bytes, in hex (empty when it cannot be read).
std::string sha256Of(const std::string& path);

} // namespace zvdriven
