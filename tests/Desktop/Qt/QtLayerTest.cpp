/*
 * Runs the Qt side of the desktop layer against real sockets, lock files, a session bus, a
 * temporary home and live widgets. Several copies of the program are played by several
 * QtSingleInstance objects in one process: a blocking sender sits on a second thread while the
 * test thread runs the events of the first copy. The notifier test turns this round and puts the
 * fake service on the second thread. Waiting is done with spinUntil, which lets events run until a
 * condition holds, so results that arrive through the event loop can be checked in order.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileDialog>
#include <QToolBar>
#include <QHostInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <fstream>
#include <unistd.h>

#include "DBusNotifier.h"
#include "ForwardedArguments.h"
#include "Paths.h"
#include "QtClipboard.h"
#include "QtControls.h"
#include "QtFolderDialog.h"
#include "QtWindow.h"
#include "QtReachability.h"
#include "QtShell.h"
#include "QtSingleInstance.h"
#include "QtTestHelpers.h"
#include "ZVTestCommand.h"

// Outside the file's own namespace: moc names the class, and a batched build
// renames that namespace.
// The desktop's notification service, as a peer of its own on the bus.
// It runs on a thread of its own: the notifier's call waits for its answer.
class ZVTestFakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Notify runs on the service's thread while the test reads the lists on its own, so both sides
    // take this lock.
    std::mutex mutex;
    QStringList bodies, summaries;
    // Raised before it is returned, so the first notification gets id 41 and the second 42; the
    // signals sent in the test rely on these numbers.
    uint next = 40;
public Q_SLOTS:
    // The parameter types and their order make up the D-Bus signature susssasa{sv}i, which a
    // caller's message has to match for this slot to be found.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int)
    {
        std::lock_guard<std::mutex> lock(mutex);
        summaries << summary;
        bodies << body;
        return ++next;
    }
};

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

// The process id in the name keeps two test runs at the same time from sharing a lock and a
// socket.
std::string instanceName(const char* what)
{
    return std::string("zvtest-") + what + "-" + std::to_string(getpid());
}

TEST(QtSingleInstanceTest, SecondAndThirdCopiesForwardToTheFirst)
{
    const std::string name = instanceName("forward");
    std::vector<std::vector<std::string> > received;
    {
        // Lives only in this block: its end is what lets the next copy acquire the same name
        // further down.
        plat::QtSingleInstance first(name);
        first.onArguments([&](const std::vector<std::string>& a) { received.push_back(a); });
        ASSERT_TRUE(first.acquire());
        EXPECT_FALSE(first.anotherIsRunning());

        plat::QtSingleInstance second(name), third(name);
        EXPECT_FALSE(second.acquire());
        EXPECT_TRUE(second.anotherIsRunning());
        EXPECT_FALSE(third.acquire());
        EXPECT_TRUE(third.anotherIsRunning());   // three copies: each later one still sees the first

        // A later copy waits for the first's word that it has the whole
        // message, which this thread's events give: it sends from another.
        bool forwarded = false;
        // The && makes the third copy send only after the second has succeeded, which fixes the
        // order of the two entries in received.
        QThread* sender = QThread::create([&] {
            forwarded = second.forward({"/home/u/Holiday.zelvo", "zelvo:download?http://x.test/p.zelvo"}) &&
                        third.forward({"caf\xc3\xa9.zelvo"});
        });
        sender->start();
        // Spinning here keeps the first copy's events running. A bare wait() would block the very
        // thread that has to answer the sender.
        ASSERT_TRUE(spinUntil([&] { return sender->isFinished(); }, 30000));
        sender->wait();
        delete sender;
        EXPECT_TRUE(forwarded);
        ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
        EXPECT_EQ((std::vector<std::string>{"/home/u/Holiday.zelvo", "zelvo:download?http://x.test/p.zelvo"}),
                  received[0]);
        EXPECT_EQ(std::vector<std::string>{"caf\xc3\xa9.zelvo"}, received[1]);
        // The copy that holds the name has nobody to forward to, so it gets false and its own
        // handler is not called.
        EXPECT_FALSE(first.forward({"to myself"}));
    }
    // The first copy has quit: the next one takes over.
    plat::QtSingleInstance next(name);
    EXPECT_TRUE(next.acquire());
}

// Thousands of files selected at once, names longer than a frame and one
// that is no UTF-8: all of them reach the first copy as they were, in
// order, once; a copy that goes before its message's end delivers nothing.
TEST(QtSingleInstanceTest, ArgumentsOfAnySizeArriveWhole)
{
    const std::string name = instanceName("large");
    std::vector<std::vector<std::string> > received;
    plat::QtSingleInstance first(name);
    first.onArguments([&](const std::vector<std::string>& a) { received.push_back(a); });
    ASSERT_TRUE(first.acquire());

    std::vector<std::string> many;
    // Each name is 68 to 71 bytes long, depending on the digits of i. The 4000 of them come to
    // 282890 bytes, above the 262144 asked for below.
    for (int i = 0; i < 4000; ++i)
        many.push_back("/home/ann/Pictures/Holiday 2026/Beach and mountains, day " + std::to_string(i) +
                       " \xc3\xa9t\xc3\xa9.jpg");
    std::vector<std::string> huge;
    // Wherever a frame ends inside a character, the name comes back whole.
    std::string longName = "/tmp/";
    // Each round adds ten bytes, four of them a single character, so the name ends at 716805
    // bytes, just over the 716800 limit of the loop.
    while (longName.size() < 700 * 1024)
        longName += "\xf0\x9f\x8c\x8a wave ";
    huge.push_back("a");
    huge.push_back(longName);
    huge.push_back(std::string(131071, 'x'));
    // An empty argument between others must arrive as an empty string and not drop out of the
    // list.
    huge.push_back("");
    // A file name that is no UTF-8: the bytes the system gave, kept.
    huge.push_back("/home/ann/caf\xe9 \xff\xfe.zelvo");
    huge.push_back("z");
    size_t bytes = 0;
    for (const std::string& s : many)
        bytes += s.size();
    ASSERT_GT(bytes, 256u * 1024);
    // Makes sure that both lists really are split; with a single frame the rest of the test would
    // not cover reassembly.
    EXPECT_GT(plat::ForwardedArguments::frames(many).size(), 2u);
    EXPECT_GT(plat::ForwardedArguments::frames(huge).size(), 3u);

    // The sender waits for the first copy's answer, which this thread gives:
    // it runs on a thread of its own.
    auto forwardFromAnotherCopy = [&](const std::vector<std::string>& args) {
        bool ok = false;
        // The later copy is made on the worker thread, where its blocking call runs, and forwards
        // without trying to acquire first. Its result goes into ok, which is read only after
        // wait() has joined the thread.
        QThread* t = QThread::create([&] {
            plat::QtSingleInstance later(name);
            ok = later.forward(args);
        });
        t->start();
        spinUntil([&] { return t->isFinished(); }, 30000);
        t->wait();
        delete t;
        return ok;
    };
    ASSERT_TRUE(forwardFromAnotherCopy(many));
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(many, received[0]);
    ASSERT_TRUE(forwardFromAnotherCopy(huge));
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(huge, received[1]);
    // A second start with nothing to open brings the running copy forward.
    ASSERT_TRUE(forwardFromAnotherCopy({}));
    // An empty list is still a message: the handler is called, with no arguments.
    ASSERT_EQ(3u, received.size());
    EXPECT_TRUE(received[2].empty());

    // A copy that sends its first frame and goes.
    QLocalSocket cut;
    // The path has to match the one QtSingleInstance listens on: the runtime directory, then the
    // name, the user id and .sock.
    cut.connectToServer(QString::fromStdString(plat::Paths::join(plat::Paths::runtimeDir(),
                                                                 name + "-" + std::to_string(getuid()) + ".sock")));
    ASSERT_TRUE(cut.waitForConnected(3000));
    // The list takes more than two frames, so the first alone leaves the message unfinished.
    const std::string firstFrame = plat::ForwardedArguments::frames(many).at(0);
    cut.write(firstFrame.data(), static_cast<qint64>(firstFrame.size()));
    ASSERT_TRUE(cut.waitForBytesWritten(3000));
    cut.disconnectFromServer();
    // A complete message sent afterwards lands at index 3, directly behind the three before it, so
    // the cut one left no entry and did not block the server.
    ASSERT_TRUE(forwardFromAnotherCopy({"after"}));
    ASSERT_EQ(4u, received.size());
    EXPECT_EQ(std::vector<std::string>{"after"}, received[3]);
}

// A copy that has sent part of its message when the first one quits: the
// first copy goes without touching what it has already let go.
TEST(QtSingleInstanceTest, ACopyStillSendingWhenTheFirstQuitsIsDroppedUnheard)
{
    const std::string name = instanceName("quits");
    // Held by pointer so that the test can destroy it at a chosen moment, with a connection still
    // open.
    auto first = std::make_unique<plat::QtSingleInstance>(name);
    int calls = 0;
    first->onArguments([&](const std::vector<std::string>&) { ++calls; });
    ASSERT_TRUE(first->acquire());

    QLocalSocket partial;
    partial.connectToServer(QString::fromStdString(plat::Paths::join(plat::Paths::runtimeDir(),
                                                                     name + "-" + std::to_string(getuid()) + ".sock")));
    ASSERT_TRUE(partial.waitForConnected(3000));
    // Two bytes of the first frame are enough to open a message without finishing it.
    partial.write(QByteArray::fromStdString(plat::ForwardedArguments::frames({"/home/u/Holiday.zelvo"}).front().substr(0, 2)));
    partial.flush();
    // The first copy has taken the connection and read what came.
    ASSERT_TRUE(spinUntil([&] {
        // The accepted sockets are children of the instance, so they can be found from outside.
        // One that is connected with nothing left to read has had its bytes taken in.
        const QList<QLocalSocket*> held = first->findChildren<QLocalSocket*>();
        return held.size() == 1 && held.front()->bytesAvailable() == 0 &&
               held.front()->state() == QLocalSocket::ConnectedState;
    }));
    // Destroys the first copy with the message half read. The handler must not run, and the other
    // end must see the connection close.
    first.reset();
    EXPECT_EQ(0, calls);
    ASSERT_TRUE(spinUntil([&] { return partial.state() == QLocalSocket::UnconnectedState; }));
    // The name is free again even though a client was connected when its owner went.
    plat::QtSingleInstance next(name);
    EXPECT_TRUE(next.acquire());
}

TEST(QtSingleInstanceTest, LockOfACrashedCopyIsTakenOverAndJunkIsRefused)
{
    const std::string name = instanceName("stale");
    const std::string lock = plat::Paths::join(plat::Paths::runtimeDir(), name + "-" + std::to_string(getuid()) + ".lock");
    // A process id means something only on its own machine, so the lock has to carry this host's
    // name to count as left by a dead process here. The zeroed buffer and the size less one keep
    // the name terminated even if it is cut.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    // A process id no process has: the lock's owner is gone.
    zvtest::writeWholeFile(lock, "2147483646\nzelvo\n" + std::string(host) + "\n");
    plat::QtSingleInstance first(name);
    ASSERT_TRUE(first.acquire());
    int calls = 0;
    first.onArguments([&](const std::vector<std::string>&) { ++calls; });

    // Something that is not a copy of ours sends a huge length: dropped.
    QLocalSocket junk;
    junk.connectToServer(QString::fromStdString(plat::Paths::join(plat::Paths::runtimeDir(),
                                                                  name + "-" + std::to_string(getuid()) + ".sock")));
    ASSERT_TRUE(junk.waitForConnected(3000));
    // Four 0xff bytes read as a length give 4294967295 in either byte order. The 12 is those four
    // bytes plus the eight of the text after them.
    junk.write(QByteArray("\xff\xff\xff\xff garbage", 12));
    junk.flush();
    ASSERT_TRUE(spinUntil([&] { return junk.state() == QLocalSocket::UnconnectedState; }));
    bool forwarded = false;
    // A real copy can still get through after the junk was dropped.
    QThread* sender = QThread::create([&] {
        plat::QtSingleInstance later(name);
        forwarded = later.forward({"ok"});
    });
    sender->start();
    ASSERT_TRUE(spinUntil([&] { return sender->isFinished(); }, 30000));
    sender->wait();
    delete sender;
    EXPECT_TRUE(forwarded);
    // The count is of all calls since the handler was set, so one means that the junk never
    // reached it.
    ASSERT_TRUE(spinUntil([&] { return calls == 1; }));
}

TEST(DBusNotifierTest, PostsAndReportsTheClickedContext)
{
    plat::DBusNotifier notifier("Zelvo");
    EXPECT_FALSE(notifier.post("Nobody listens", "", "none"));   // no service on this bus yet

    // A connection under its own name gives the fake service a separate address on the bus, so
    // calls and signals really travel between two peers.
    QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "zvtest-notifications");
    ASSERT_TRUE(service.isConnected());
    ZVTestFakeNotifications fake;
    QThread thread;
    // Done before the object is registered, so its slots run on the other thread while post()
    // waits on this one.
    fake.moveToThread(&thread);
    thread.start();
    // A failed ASSERT returns from the test at once. This guard still stops and joins the thread
    // then, and being declared last it does so before the thread and the fake are destroyed.
    struct Stop {
        QThread& t;
        ~Stop() { t.quit(); t.wait(); }
    } stop{thread};
    // The object is in place before the service name appears, so whoever sees the name can already
    // call it.
    ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));

    std::vector<std::string> clicked;
    notifier.onClick([&](const std::string& c) { clicked.push_back(c); });
    // Becomes id 41 with the context transfer 7; the post after it becomes 42 with transfer 8.
    ASSERT_TRUE(notifier.post("Download complete", "<b>Holiday</b> & more", "transfer 7"));
    ASSERT_TRUE(notifier.post("Download complete", "Other", "transfer 8"));
    std::unique_lock<std::mutex> seen(fake.mutex);
    ASSERT_EQ(2, fake.bodies.size());
    // The body may be shown as markup by a notification service, so its special characters are
    // escaped.
    EXPECT_EQ("&lt;b&gt;Holiday&lt;/b&gt; &amp; more", fake.bodies[0].toStdString());
    EXPECT_EQ("Download complete", fake.summaries[0].toStdString());
    seen.unlock();

    // A click arrives as the notification's id and the key of the action; 41 must come back as
    // transfer 7.
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "ActionInvoked");
    signal << static_cast<uint>(41) << QString("default");
    ASSERT_TRUE(service.send(signal));
    QDBusMessage other = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                    "ActionInvoked");
    other << static_cast<uint>(999) << QString("default");   // not one of ours
    service.send(other);
    QDBusMessage closed = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "NotificationClosed");
    // The second number is the reason for closing. From here on 42 has no context left to report.
    closed << static_cast<uint>(42) << static_cast<uint>(2);
    service.send(closed);
    QDBusMessage late = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                   "ActionInvoked");
    late << static_cast<uint>(42) << QString("default");   // closed before the click
    service.send(late);
    // The bus keeps the order of messages from one sender. Once this second click on 41 is
    // reported, the three signals before it have been dealt with, so their silence is proved
    // without a timed wait.
    QDBusMessage marker = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "ActionInvoked");
    marker << static_cast<uint>(41) << QString("default");
    service.send(marker);
    ASSERT_TRUE(spinUntil([&] { return clicked.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"transfer 7", "transfer 7"}), clicked);
    // Gives up the name and the connection, so that the bus is again without a notification
    // service.
    service.unregisterService("org.freedesktop.Notifications");
    QDBusConnection::disconnectFromBus("zvtest-notifications");
}

TEST(QtShellTest, OnlySafeAddressesAreHandedOnAndFileKinds)
{
    const std::pair<const char*, bool> urls[] = {
        {"http://www.zelvo.test/link/terms", true}, {"https://x.test", true}, {"mailto:ann@x.test", true},
        {"zelvo:download?http://x.test/p.zelvo", true}, {"ftp://ftp.x.test/f", true},
        {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"smb://host/share", false},
        {"http://", false}, {"", false}, {"/bin/sh", false}, {"x-scheme-handler:evil", false},
    };
    for (const auto& u : urls)
        EXPECT_EQ(u.second, plat::QtShell::isOpenableUrl(u.first)) << u.first;

    plat::QtShell shell;
    EXPECT_FALSE(shell.openUrl("file:///etc/passwd"));
    EXPECT_FALSE(shell.openFile("/no/such/file"));
    EXPECT_FALSE(shell.reveal(""));
    EXPECT_EQ("inode/directory", shell.fileKind("/tmp"));
    const std::string png = zvtest::makeTempFile() + ".png";
    zvtest::writeWholeFile(png, std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ("image/png", shell.fileKind(png));
    std::remove(png.c_str());
    EXPECT_EQ("", shell.fileKind("/no/such/file"));

    // Trash into a home of the test's own, twice under one name.
    char tmpl[] = "/tmp/zvtrashXXXXXX";
    const std::string home = mkdtemp(tmpl);
    const char* oldData = getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate what getenv returned. An unset variable also
    // gives an empty string here, so the pointer's null is what tells the two apart later.
    const std::string savedData = oldData ? oldData : "";
    const char* oldHome = getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    // Both rounds trash the same path with different contents, 0 and then 1, to force a clash of
    // names in the trash.
    for (int i = 0; i < 2; ++i) {
        zvtest::writeWholeFile(home + "/old.zelvo", std::to_string(i));
        EXPECT_TRUE(shell.trash(home + "/old.zelvo"));
    }
    // The first file keeps its name and content; the count of two shows that the second was stored
    // under another name and did not replace it.
    EXPECT_EQ("0", zvtest::readWholeFile(home + "/data/Trash/files/old.zelvo"));
    EXPECT_EQ("2\n", zvtest::runCommand("ls '" + home + "/data/Trash/files' | wc -l").out);
    // A file that is already gone counts as trashed.
    EXPECT_TRUE(shell.trash(home + "/gone"));
    setenv("HOME", savedHome.c_str(), 1);
    if (oldData)
        setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    zvtest::runCommand("rm -rf '" + home + "'");
}

TEST(QtLayerTest, ReachabilityClipboardAndPlainTitles)
{
    plat::QtReachability reach;
    EXPECT_TRUE(reach.isReachable("localhost"));
    EXPECT_TRUE(reach.isReachable("127.0.0.1"));
    // Not a host name at all: no resolver is asked, so nothing leaves the machine.
    EXPECT_FALSE(reach.isReachable("-.invalid"));
    EXPECT_FALSE(reach.isReachable(""));

    plat::QtClipboard clip;
    clip.setText("http://x.test/p.zelvo");
    EXPECT_EQ("http://x.test/p.zelvo", clip.text());

    QLabel* label = ui::newPlainLabel("<b>Holiday</b> & <i>more</i>");
    EXPECT_EQ(Qt::PlainText, label->textFormat());
    EXPECT_EQ("<b>Holiday</b> & <i>more</i>", label->text().toStdString());
    delete label;
    // Qt takes a single & in a title as the mark of a shortcut letter, so a literal one is
    // doubled.
    EXPECT_EQ("Save && Quit", ui::plainTitle("Save & Quit").toStdString());

    ui::QtMenu menu;
    int chosen = 0;
    ui::MenuItem item;
    item.title = "Sign & Out";
    item.tag = 3;
    item.keyEquivalent = "q";
    item.action = [&] { ++chosen; };
    menu.addItem(item);
    menu.addSeparator();
    EXPECT_EQ(2, menu.count());
    QAction* a = menu.menu()->actions().first();
    EXPECT_EQ("Sign && Out", a->text().toStdString());
    EXPECT_EQ(QKeySequence("Ctrl+Q"), a->shortcut());
    // The 3 is the item's tag and not its position, which is 0.
    menu.setItemEnabled(3, false);
    EXPECT_FALSE(a->isEnabled());
    // A disabled QAction ignores trigger(), so it is switched on again first.
    a->setEnabled(true);
    a->trigger();
    EXPECT_EQ(1, chosen);
}

TEST(QtLayerTest, FolderDialogToolbarAndTrayIcon)
{
    QWidget window;
    window.resize(600, 400);
    window.show();
    ui::QtWindow w(&window);
    ui::QtFolderDialog dialog;
    std::vector<std::pair<int, std::string> > ended;
    const auto onEnd = [&](int code, const std::string& folder) { ended.push_back(std::make_pair(code, folder)); };

    dialog.beginSheet(&w, onEnd);   // returns at once
    QFileDialog* d = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (d = window.findChild<QFileDialog*>()) != nullptr && d->isVisible(); }));
    EXPECT_EQ(Qt::WindowModal, d->windowModality());
    EXPECT_EQ(QFileDialog::Directory, d->fileMode());
    // Cancelling reports code 0 with an empty folder.
    d->reject();
    ASSERT_TRUE(spinUntil([&] { return ended.size() == 1; }));
    EXPECT_EQ(std::make_pair(0, std::string()), ended[0]);

    char tmpl[] = "/tmp/zvfolderXXXXXX";
    const std::string folder = mkdtemp(tmpl);
    dialog.beginSheet(&w, onEnd);
    // The dismissed dialog may still be a child of the window, so the search takes the one that is
    // visible.
    ASSERT_TRUE(spinUntil([&] {
        for (QFileDialog* f : window.findChildren<QFileDialog*>())
            if (f->isVisible()) {
                d = f;
                return true;
            }
        return false;
    }));
    d->setDirectory(QString::fromStdString(folder));
    d->selectFile(QString::fromStdString(folder));
    // accept() is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(d, "accept");   // as the Choose button does
    ASSERT_TRUE(spinUntil([&] { return ended.size() == 2; }));
    EXPECT_EQ(1, ended[1].first);
    EXPECT_EQ(folder, ended[1].second);
    rmdir(folder.c_str());

    QToolBar bar;
    ui::QtToolbar toolbar(&bar, nullptr);
    int sent = 0;
    toolbar.addItem("send", "Send & Share", "toolbar_send", [&] { ++sent; });
    ASSERT_EQ(1, bar.actions().size());
    EXPECT_EQ("Send && Share", bar.actions()[0]->text().toStdString());
    toolbar.setItemEnabled("send", false);
    EXPECT_FALSE(bar.actions()[0]->isEnabled());
    // An identifier that no item has is ignored.
    toolbar.setItemEnabled("unknown", false);
    bar.actions()[0]->setEnabled(true);
    bar.actions()[0]->trigger();
    EXPECT_EQ(1, sent);

    // No status area under a bare X server: the icon says so and stays hidden.
    ui::QtTrayIcon tray(nullptr);
    // Giving the icon a menu and a tooltip has to work even with no status area to show them in.
    auto menu = std::make_shared<ui::QtMenu>();
    tray.setMenu(menu);
    tray.setToolTip("Zelvo");
    EXPECT_FALSE(tray.isAvailable());
    EXPECT_FALSE(tray.isVisible());
}

} // namespace ZV_UNIT_ID

#include "QtLayerTest.moc"
