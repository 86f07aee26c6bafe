#include "ShippedClient.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace zvdriven {

namespace {

// The longest pause between two reads of a wait.
const int kLongestPauseMs = 400;
const char* const kTreeScript = ZV_SOURCE_DIR "/tests/Desktop/AppQt/Driven/atspi-tree.py";

QString unescape(const QString& s)
{
    QString out = s;
    return out.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
}

} // namespace

std::vector<int> AccessibleTree::findAll(const QString& role, const QString& name, int within) const
{
    std::vector<int> out;
    std::size_t from = 0, to = m_nodes.size();
    if (within >= 0) {
        from = static_cast<std::size_t>(within) + 1;
        for (to = from; to < m_nodes.size() && m_nodes[to].depth > m_nodes[within].depth; ++to) {
        }
    }
    for (std::size_t i = from; i < to; ++i) {
        const AccessibleNode& n = m_nodes[i];
        if (n.role == role && (name.isEmpty() || n.name == name) && n.shown())
            out.push_back(static_cast<int>(i));
    }
    return out;
}

int AccessibleTree::find(const QString& role, const QString& name, int within) const
{
    const std::vector<int> all = findAll(role, name, within);
    return all.empty() ? -1 : all.front();
}

std::vector<int> AccessibleTree::children(int i) const
{
    std::vector<int> out;
    const int depth = m_nodes.at(static_cast<std::size_t>(i)).depth;
    for (std::size_t j = static_cast<std::size_t>(i) + 1; j < m_nodes.size() && m_nodes[j].depth > depth; ++j)
        if (m_nodes[j].depth == depth + 1)
            out.push_back(static_cast<int>(j));
    return out;
}

int AccessibleTree::listCaptioned(const QString& caption) const
{
    for (int label : findAll("label", caption)) {
        // The list is the label's next sibling.
        for (std::size_t j = static_cast<std::size_t>(label) + 1; j < m_nodes.size(); ++j) {
            if (m_nodes[j].depth < m_nodes[label].depth)
                break;
            if (m_nodes[j].depth == m_nodes[label].depth && m_nodes[j].role == "list" && m_nodes[j].shown())
                return static_cast<int>(j);
        }
    }
    return -1;
}

int AccessibleTree::rowOf(const QString& caption, const QString& name) const
{
    const int list = listCaptioned(caption);
    if (list < 0)
        return -1;
    for (int r : children(list))
        if (at(r).role == "list item" && at(r).name.startsWith(name))
            return r;
    return -1;
}

int AccessibleTree::composerField(const char* label) const
{
    const int composer = find("filler", "Zelvo Composer");
    const int beside = composer < 0 ? -1 : find("label", label, composer);
    if (beside < 0)
        return -1;
    for (std::size_t i = static_cast<std::size_t>(beside) + 1; i < m_nodes.size(); ++i)
        if (m_nodes[i].depth == m_nodes[beside].depth && m_nodes[i].role == "text" && m_nodes[i].shown())
            return static_cast<int>(i);
    return -1;
}

int AccessibleTree::window(const QString& title) const
{
    for (std::size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].depth == 1 && m_nodes[i].name == title && m_nodes[i].shown())
            return static_cast<int>(i);
    return -1;
}

std::vector<std::string> AccessibleTree::cutTexts(int within) const
{
    std::vector<std::string> out;
    const QFontMetrics fm(QApplication::font());
    for (const QString role : {"label", "push button", "check box", "radio button", "page tab"}) {
        for (int i : findAll(role, QString(), within)) {
            const AccessibleNode& n = m_nodes[static_cast<std::size_t>(i)];
            if (n.name.isEmpty())
                continue;
            if (n.name.contains('\n') || n.box.height() >= 2 * fm.height()) {
                // A label of several lines: its words wrapped at its width
                // need no more room than it has (a pixel or two of rounding
                // aside), and no word is wider than the label.
                if (role != "label")
                    continue;
                const QRect need = fm.boundingRect(QRect(0, 0, n.box.width(), 1 << 20),
                                                   Qt::AlignLeft | Qt::TextWordWrap, n.name);
                if (need.height() > n.box.height() + 2 || need.width() > n.box.width() + 2)
                    out.push_back("wrapped label '" + n.name.toStdString() + "' needs " +
                                  std::to_string(need.width()) + "x" + std::to_string(need.height()) + " px of " +
                                  std::to_string(n.box.width()) + "x" + std::to_string(n.box.height()));
                continue;
            }
            // A box's text sits beside its mark; a button's may fill it
            // (a link-styled one has no frame).
            const int room = n.box.width() - (role == "check box" || role == "radio button" ? 16 : 0);
            const int need = fm.horizontalAdvance(n.name);
            if (need > room)
                out.push_back(role.toStdString() + " '" + n.name.toStdString() + "' needs " + std::to_string(need) +
                              " px of " + std::to_string(room));
        }
    }
    return out;
}

std::string AccessibleTree::dump() const
{
    std::ostringstream out;
    for (const AccessibleNode& n : m_nodes) {
        out << std::string(static_cast<std::size_t>(n.depth) * 2, ' ') << n.role.toStdString() << " '"
            << n.name.toStdString() << "' (" << n.box.x() << "," << n.box.y() << " " << n.box.width() << "x"
            << n.box.height() << ") " << n.states.join(',').toStdString();
        if (!n.text.isEmpty())
            out << " text '" << n.text.toStdString() << "'";
        out << "\n";
    }
    return out.str();
}

ShippedClient::ShippedClient(const std::string& home) : m_home(home)
{
    const QString h = QString::fromStdString(home);
    const QString runtime = h + "/run";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", h);
    env.insert("XDG_DATA_HOME", h + "/.local/share");
    env.insert("XDG_CONFIG_HOME", h + "/.config");
    env.insert("XDG_RUNTIME_DIR", runtime);
    // The client's banner is a web view, which needs the display's GL; the
    // test program's own windows paint without it.
    env.remove("QT_XCB_GL_INTEGRATION");
    // Its web engine is Chromium, built without the sanitizer: its type
    // mismatches and what it leaves at exit are not the client's.
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":new_delete_type_mismatch=0:detect_leaks=0");
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(h + "/zelvo.out");
}

ShippedClient::~ShippedClient()
{
    stopReader();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool ShippedClient::toolsPresent(std::string* missing)
{
    for (const char* tool : {"xdotool", "/usr/bin/python3"}) {
        QProcess p;
        p.start("sh", {"-c", QString("command -v %1").arg(tool)});
        if (!p.waitForFinished(10000) || p.exitCode() != 0) {
            *missing = tool;
            return false;
        }
    }
    QProcess p;
    p.start("/usr/bin/python3", {"-c", "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"});
    if (!p.waitForFinished(10000) || p.exitCode() != 0) {
        *missing = "the accessibility bindings (python3-pyatspi, gir1.2-atspi-2.0)";
        return false;
    }
    return true;
}

bool ShippedClient::enableAccessibility()
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start("/usr/bin/python3", {kTreeScript, "--enable"});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool ShippedClient::start(const QStringList& args, const QString& workingDir)
{
    m_process.setWorkingDirectory(workingDir.isEmpty() ? QString::fromStdString(m_home) : workingDir);
    if (m_launcher.isEmpty())
        m_process.start(ZV_ZELVO_PROGRAM, args);
    else
        m_process.start(m_launcher.front(), m_launcher.mid(1) << ZV_ZELVO_PROGRAM << args);
    return m_process.waitForStarted(5000);
}

bool ShippedClient::startAgain(const QStringList& args, const QString& workingDir) const
{
    QProcess p;
    p.setProcessEnvironment(m_process.processEnvironment());
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.setWorkingDirectory(workingDir);
    if (m_launcher.isEmpty())
        p.start(ZV_ZELVO_PROGRAM, args);
    else
        p.start(m_launcher.front(), m_launcher.mid(1) << ZV_ZELVO_PROGRAM << args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool ShippedClient::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    if (!m_process.waitForFinished(30000))
        return false;
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

AccessibleTree ShippedClient::tree() const
{
    if (m_process.state() != QProcess::Running)
        return AccessibleTree();
    std::vector<AccessibleNode> nodes;
    // A reader that died or hung is started again once: a tree the bus
    // could not give is empty, as when the client shows nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        nodes.clear();
        if (readTree(&nodes))
            return AccessibleTree(std::move(nodes));
    }
    return AccessibleTree();
}

bool ShippedClient::readTree(std::vector<AccessibleNode>* nodes) const
{
    if (!m_reader || m_reader->state() != QProcess::Running) {
        stopReader();
        m_reader.reset(new QProcess);
        m_reader->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_reader->start("/usr/bin/python3", {kTreeScript, "--serve"});
        if (!m_reader->waitForStarted(10000)) {
            std::fprintf(stderr, "the accessibility reader did not start: %s\n",
                         m_reader->errorString().toLocal8Bit().constData());
            stopReader();
            return false;
        }
    }
    m_reader->write(QByteArray::number(static_cast<qint64>(m_process.processId())) + "\n");
    QElapsedTimer t;
    t.start();
    for (;;) {
        while (m_reader->canReadLine()) {
            const QString line = QString::fromUtf8(m_reader->readLine()).chopped(1);
            if (line == QLatin1String("end"))
                return true;
            if (line.startsWith(QLatin1String("error\t"))) {
                // The bus answered, but gave no whole tree: an empty one,
                // the reason told, and the reader kept for the next look.
                std::fprintf(stderr, "atspi-tree.py: %s\n", line.mid(6).toLocal8Bit().constData());
                nodes->clear();
                return true;
            }
            const QStringList f = line.split('\t');
            if (f.size() < 10)
                continue;
            AccessibleNode n;
            n.depth = f[0].toInt();
            n.role = f[1];
            n.name = unescape(f[2]);
            n.description = unescape(f[3]);
            n.box = QRect(f[4].toInt(), f[5].toInt(), f[6].toInt(), f[7].toInt());
            n.states = f[8].split(',', Qt::SkipEmptyParts);
            n.text = unescape(f[9]);
            nodes->push_back(n);
        }
        const qint64 left = 30000 - t.elapsed();
        if ((left > 0 && m_reader->waitForReadyRead(static_cast<int>(left))) || m_reader->canReadLine())
            continue;
        std::fprintf(stderr, "the accessibility reader gave no whole answer\n");
        stopReader();
        return false;
    }
}

void ShippedClient::stopReader() const
{
    if (!m_reader)
        return;
    if (m_reader->state() != QProcess::NotRunning) {
        // Its input's end is its own end; a reader stuck on the bus is
        // killed.
        m_reader->closeWriteChannel();
        if (!m_reader->waitForFinished(5000)) {
            m_reader->kill();
            m_reader->waitForFinished(5000);
        }
    }
    m_reader.reset();
}

bool ShippedClient::waitFor(const std::function<bool(const AccessibleTree&)>& ready, int ms,
                            AccessibleTree* last) const
{
    QElapsedTimer t;
    t.start();
    // Between reads the client runs on: each read is its work too (a whole
    // tree is some hundred calls over the bus, as much work for the client
    // and the bus as for the reader). A wait that goes on reads less often,
    // each pause twice the last up to a few tenths of a second, and its
    // last read falls on its deadline, so that what holds by then is seen.
    int pause = 100;
    for (;;) {
        AccessibleTree now = tree();
        const bool ok = ready(now);
        if (last)
            *last = std::move(now);
        if (ok)
            return true;
        const qint64 left = ms - t.elapsed();
        if (left < 0 || m_process.state() != QProcess::Running)
            return false;
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(pause, left)));
        pause = std::min(2 * pause, kLongestPauseMs);
    }
}

bool ShippedClient::xdotool(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start("xdotool", args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool ShippedClient::click(const QPoint& at) const
{
    // No --sync: it waits for the pointer to move, forever when it is there
    // already. The X server takes the move before the click all the same.
    return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

bool ShippedClient::key(const QString& keys) const
{
    return xdotool({"key", "--delay", "20", keys});
}

bool ShippedClient::type(const QString& text) const
{
    return xdotool({"type", "--delay", "20", text});
}

bool ShippedClient::chooseMenu(const QString& menu, const QString& item) const
{
    // With no window manager, the main window may lie under the one closed
    // last until it is raised, and a click the toolkit reads before it
    // knows the window is on top opens nothing: the menu is opened again,
    // as a user would, until its item shows.
    for (int attempt = 0; attempt < 3; ++attempt) {
        focus(QStringLiteral("Zelvo"));
        AccessibleTree t = tree();
        const int top = t.find("menu item", menu, t.window("Zelvo"));
        if (top < 0) {
            // Not read yet (a walk that met a changing widget): read again.
            waitFor([&](const AccessibleTree& now) { return now.find("menu item", menu, now.window("Zelvo")) >= 0; },
                    5000);
            continue;
        }
        if (!click(t.at(top).centre()))
            return false;
        if (waitFor([&](const AccessibleTree& now) { return now.find("menu item", item) >= 0; }, 5000, &t))
            return click(t.at(t.find("menu item", item)).centre());
        key(QStringLiteral("Escape"));
    }
    return false;
}

bool ShippedClient::activate(const QString& title) const
{
    // A focus is now and then lost (a new window's first, often): the
    // window stays inactive until it is focused again. So it is given again
    // every three seconds, for the 45 in all a loaded machine may need,
    // rather than waited on for 15 each time.
    for (int attempt = 0; attempt < 15; ++attempt) {
        focus(title);
        if (waitFor(
                [&](const AccessibleTree& now) {
                    const int w = now.window(title);
                    return w >= 0 && now.at(w).has("active");
                },
                3000))
            return true;
    }
    return false;
}

bool ShippedClient::waitSentRow(const QString& name, const QRegularExpression& delivered, int ms,
                                AccessibleTree* last) const
{
    if (!activate(QStringLiteral("Zelvo")))
        return false;
    AccessibleTree t = tree();
    const int sentTab = t.find("page tab", "Sent");
    if (sentTab < 0 || !click(t.at(sentTab).centre())) {
        if (last)
            *last = t;
        return false;
    }
    return waitFor([&](const AccessibleTree& now) {
        const int r = now.rowOf(QStringLiteral("Packages you sent"), name);
        return r >= 0 && delivered.match(now.at(r).name).hasMatch();
    }, ms, last);
}

bool ShippedClient::raise(const QString& title) const
{
    return xdotool({"search", "--pid", QString::number(m_process.processId()), "--name",
                    "^" + QRegularExpression::escape(title) + "$", "windowraise"});
}

bool ShippedClient::focus(const QString& title) const
{
    return xdotool({"search", "--pid", QString::number(m_process.processId()), "--name",
                    "^" + QRegularExpression::escape(title) + "$", "windowraise", "windowfocus", "--sync"});
}

bool ShippedClient::raiseAt(const QRect& box) const
{
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(m_process.processId()), "--name", ""});
    if (!search.waitForFinished(10000))
        return false;
    for (const QString& id : QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QProcess geometry;
        geometry.start("xdotool", {"getwindowgeometry", "--shell", id});
        if (!geometry.waitForFinished(10000))
            continue;
        QRect at;
        for (const QString& line : QString::fromUtf8(geometry.readAllStandardOutput()).split('\n')) {
            const QStringList kv = line.split('=');
            if (kv.size() != 2)
                continue;
            if (kv[0] == "X")
                at.moveLeft(kv[1].toInt());
            else if (kv[0] == "Y")
                at.moveTop(kv[1].toInt());
            else if (kv[0] == "WIDTH")
                at.setWidth(kv[1].toInt());
            else if (kv[0] == "HEIGHT")
                at.setHeight(kv[1].toInt());
        }
        if (at.intersected(box).width() * at.intersected(box).height() * 10 >= box.width() * box.height() * 9 &&
            at.width() <= box.width() + 40 && at.height() <= box.height() + 40)
            return xdotool({"windowraise", id});
    }
    return false;
}

QImage ShippedClient::grab(const QRect& box)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return QImage();
    return screen->grabWindow(0, box.x(), box.y(), box.width(), box.height()).toImage();
}

bool ShippedClient::keep(const QImage& image, const QString& name)
{
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    return !image.isNull() && image.save(artefacts + "/" + name);
}


std::string sha256Of(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return std::string();
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&f))
        return std::string();
    return h.result().toHex().toStdString();
}

} // namespace zvdriven
