/*
 * Builds the application's windows by name. create() finds the name in a table, makes an empty
 * QtForm and hands it to the matching builder, which fills the root widget with controls and
 * layouts. Controls registered through add() or addWebView() can be reached later by outlet name,
 * so those strings are the contract with the code that drives the window. Texts, states and
 * handlers are supplied afterwards through the Form interface, and install() makes create() the
 * factory used for forms.
 */
#include "QtFormFactory.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "QtForm.h"
#include "QtWebView.h"

namespace ui {

namespace {

// Registering also connects the click, so a button made here runs whatever handler is set for its
// outlet. The title goes in unescaped, unlike in QtForm::setText(), so an "&" here would mark a
// shortcut letter.
QPushButton* qtFormButton(QtForm& f, const char* outlet, const char* title, QWidget* parent)
{
    return f.add(outlet, new QPushButton(QString::fromUtf8(title), parent));
}

QLabel* qtFormLabel(QtForm& f, const char* outlet, const char* text, QWidget* parent)
{
    auto* l = f.add(outlet, new QLabel(QString::fromUtf8(text), parent));
    // By default a label guesses from its content whether it is rich text; this turns the guessing
    // off.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// For fixed wording: without an outlet, the form's calls cannot reach or change it.
QLabel* qtFormCaption(const char* text, QWidget* parent)
{
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A row of buttons at the window's foot, right-aligned.
QHBoxLayout* qtFormFoot(QVBoxLayout* layout)
{
    // The row comes back empty. The right alignment comes from the stretch a builder adds, and a
    // button added before that stretch stays on the left.
    auto* row = new QHBoxLayout();
    layout->addLayout(row);
    return row;
}

// Serves both directions of a transfer: the saving row and the sending row are each a widget with
// an outlet of its own, so one setHidden() call removes a whole row.
void qtFormBuildPackageInfo(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("Package Info"));
    w->resize(540, 470);
    auto* layout = new QVBoxLayout(w);
    auto* head = new QHBoxLayout();
    layout->addLayout(head);
    QLabel* image = f.add("_imageView", new QLabel(w));
    // setImage() scales to the label's current size, so the size is fixed before a picture
    // arrives.
    image->setFixedSize(72, 72);
    head->addWidget(image, 0, Qt::AlignTop);
    auto* facts = new QVBoxLayout();
    head->addLayout(facts, 1);
    QLabel* title = qtFormLabel(f, "_titleField", "", w);
    QFont big = title->font();
    big.setBold(true);
    // Relative to the desktop's own font: 10 points become 12.5.
    big.setPointSizeF(big.pointSizeF() * 1.25);
    title->setFont(big);
    facts->addWidget(title);
    // Registered so that its text can be set and read, but hidden and placed in no layout.
    qtFormLabel(f, "_authorField", "", w)->hide();
    auto* from = new QHBoxLayout();
    from->addWidget(qtFormCaption("From:", w));
    from->addWidget(qtFormLabel(f, "_fromField", "", w), 1);
    facts->addLayout(from);
    facts->addWidget(qtFormLabel(f, "_totalSizeField", "", w));
    auto* extras = new QHBoxLayout();
    extras->addWidget(qtFormButton(f, "_descriptionButton", "Description...", w));
    // The icon has an outlet apart from its button, so hiding the button alone leaves the icon
    // standing.
    QLabel* webIcon = f.add("_sendToWebIcon", new QLabel(QStringLiteral("\u2601"), w));
    extras->addWidget(webIcon);
    extras->addWidget(qtFormButton(f, "_sendToWebButton", "Send to Web", w));
    QLabel* rss = f.add("_rssIcon", new QLabel(QStringLiteral("\u25c9"), w));
    rss->setStyleSheet(QStringLiteral("color: #e07000"));
    extras->addWidget(rss);
    extras->addWidget(qtFormButton(f, "_subscribeButton", "Subscribe", w));
    extras->addStretch();
    facts->addLayout(extras);

    // The three columns match what QtForm::setRows() fills: icon, name and size. Changing their
    // order or number means changing that method too.
    auto* table = f.add("_tableView", new QTableWidget(0, 3, w));
    table->setHorizontalHeaderLabels({QString(), QStringLiteral("Name"), QStringLiteral("Size")});
    table->verticalHeader()->hide();
    // Whole rows, one at a time, so that selectedRow() has a single answer.
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells cannot be edited, which leaves the double click free for the table's action.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(false);
    table->setAlternatingRowColors(true);
    // The icon column stays at 24 pixels, the size column fits its content, and the name takes
    // what is left.
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    table->setColumnWidth(0, 24);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    layout->addWidget(table, 1);

    QWidget* down = f.add("_downView", new QWidget(w));
    auto* downRow = new QHBoxLayout(down);
    downRow->setContentsMargins(0, 0, 0, 0);
    downRow->addWidget(qtFormCaption("Save to:", down));
    // An empty holder for the folder pop-up. attachFolderChooser() adds to this widget's layout
    // and gives up if there is none, so the row below is needed although nothing is put in it
    // here.
    QWidget* place = f.add("_pathButton", new QWidget(down));
    auto* placeRow = new QHBoxLayout(place);
    placeRow->setContentsMargins(0, 0, 0, 0);
    downRow->addWidget(place);
    // Starts without a title, which is to be set through the outlet.
    QPushButton* to = qtFormButton(f, "_downloadToButton", "", down);
    to->setFlat(true);
    to->setToolTip(QStringLiteral("Show the folder"));
    downRow->addWidget(to);
    downRow->addStretch();
    downRow->addWidget(qtFormButton(f, "_downloadAllButton", "Download", down));
    layout->addWidget(down);

    QWidget* up = f.add("_upView", new QWidget(w));
    auto* upRow = new QHBoxLayout(up);
    upRow->setContentsMargins(0, 0, 0, 0);
    upRow->addWidget(qtFormLabel(f, "_sendingToField", "", up), 1);
    layout->addWidget(up);

    QHBoxLayout* foot = qtFormFoot(layout);
    foot->addWidget(qtFormButton(f, "_shareButton", "Forward...", w));
    foot->addStretch();
    foot->addWidget(qtFormButton(f, "_closeButton", "Close", w));
    foot->addWidget(qtFormButton(f, "_openButton", "Open", w));
    QPushButton* ok = qtFormButton(f, "_okButton", "OK", w);
    ok->setDefault(true);
    foot->addWidget(ok);
}

void qtFormBuildAd(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("Zelvo"));
    auto* layout = new QVBoxLayout(w);
    // The wrapper's box() goes into the layout, while the outlet stands for its inner widget.
    QtWebView* web = f.addWebView("_htmlWnd", w);
    web->box()->setFixedSize(300, 250);
    layout->addWidget(web->box(), 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout();
    QPushButton* what = qtFormButton(f, "_whatButton", "What is this?", w);
    what->setFlat(true);
    row->addWidget(what);
    row->addWidget(qtFormLabel(f, "_countdownLabel", "", w), 1);
    row->addWidget(qtFormButton(f, "_cancelButton", "Skip Ad", w));
    layout->addLayout(row);
    // Done last, because the size hint depends on everything in the layout. Each side takes the
    // larger value: a hint of 310 by 330 gives 324 by 330.
    w->setFixedSize(w->sizeHint().expandedTo(QSize(324, 300)));
}

void qtFormBuildAbout(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("About Zelvo"));
    w->resize(420, 380);
    auto* layout = new QVBoxLayout(w);
    QLabel* version = qtFormLabel(f, "_versionField", "Zelvo Version 2.5.1.4", w);
    QFont bold = version->font();
    bold.setBold(true);
    version->setFont(bold);
    layout->addWidget(version, 0, Qt::AlignHCenter);
    layout->addWidget(qtFormLabel(f, "_buildVersionDateField", "", w), 0, Qt::AlignHCenter);
    auto* tabs = f.add("_tabView", new QTabWidget(w));
    // With the bar hidden, pages are turned from code through selectItem(): 0 for the about text,
    // 1 for the credits. The tab titles are never seen.
    tabs->tabBar()->hide();
    auto* about = f.add("_aboutView", new QTextBrowser(tabs));
    tabs->addTab(about, QStringLiteral("1"));
    auto* credits = f.add("_scrollingTextView", new QTextBrowser(tabs));
    credits->setLineWrapMode(QTextEdit::NoWrap);
    // The bars are out of sight but still work, so scrollTo() can move the text through them.
    credits->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    credits->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabs->addTab(credits, QStringLiteral("2"));
    layout->addWidget(tabs, 1);
    QPushButton* toggle = qtFormButton(f, "mCreditsButton", "Credits", w);
    // Checkable, so the button stays down after a click and isChecked() tells which state it is
    // in.
    toggle->setCheckable(true);
    layout->addWidget(toggle, 0, Qt::AlignHCenter);
}

void qtFormBuildBugReport(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("Report a Problem"));
    w->resize(460, 380);
    auto* layout = new QVBoxLayout(w);
    auto* form = new QFormLayout();
    // The number beside each entry is what selectedTag() returns. A combo box has no action
    // connected, so the choice is read when needed.
    auto* category = f.add("_categoryButton", new QComboBox(w));
    // The tags are the categories the service knows.
    category->addItem(QStringLiteral("Problem"), 0);
    category->addItem(QStringLiteral("Comment"), 1);
    category->addItem(QStringLiteral("Suggestion"), 2);
    form->addRow(QStringLiteral("Category:"), category);
    form->addRow(QStringLiteral("Title:"), f.add("_titleField", new QLineEdit(w)));
    layout->addLayout(form);
    layout->addWidget(qtFormCaption("Description:", w));
    // The stretch gives extra window height to the description.
    layout->addWidget(f.add("_descriptionField", new QPlainTextEdit(w)), 1);
    layout->addWidget(f.add("_sysInfoCheck", new QCheckBox(QStringLiteral("Include the state of my transfers"), w)));
    QHBoxLayout* foot = qtFormFoot(layout);
    foot->addStretch();
    foot->addWidget(qtFormButton(f, "_cancelButton", "Cancel", w));
    QPushButton* ok = qtFormButton(f, "_okButton", "Send", w);
    ok->setDefault(true);
    foot->addWidget(ok);
}

void qtFormBuildHtmlInfo(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("Zelvo"));
    w->resize(440, 340);
    auto* layout = new QVBoxLayout(w);
    // The ad window uses the same outlet name for a web view. This one is a text browser, so
    // setHtml() works on it and webView() returns null.
    auto* page = f.add("_htmlWnd", new QTextBrowser(w));
    page->setFrameShape(QFrame::NoFrame);
    layout->addWidget(page, 1);
    QHBoxLayout* foot = qtFormFoot(layout);
    foot->addStretch();
    QPushButton* ok = qtFormButton(f, "_okButton", "OK", w);
    ok->setDefault(true);
    foot->addWidget(ok);
}

void qtFormBuildSendToWeb(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("Send to Web"));
    w->resize(640, 520);
    auto* layout = new QVBoxLayout(w);
    layout->addWidget(f.addWebView("_web", w)->box(), 1);
    QHBoxLayout* foot = qtFormFoot(layout);
    foot->addStretch();
    foot->addWidget(qtFormButton(f, "_okButton", "Done", w));
}

void qtFormBuildAddRss(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("Add Channel"));
    w->resize(480, 230);
    auto* layout = new QVBoxLayout(w);
    layout->addWidget(qtFormCaption("Channel (RSS feed) address:", w));
    auto* row = new QHBoxLayout();
    // As a line edit, this runs its outlet's action whenever the text changes, not just when
    // editing ends.
    row->addWidget(f.add("_rssUrlField", new QLineEdit(w)), 1);
    row->addWidget(qtFormButton(f, "_testButton", "Test", w));
    layout->addLayout(row);
    layout->addWidget(f.add("_automaticDownload", new QCheckBox(QStringLiteral("Download new items automatically"), w)));
    auto* keep = new QHBoxLayout();
    keep->addWidget(f.add("_autoDelete", new QCheckBox(QStringLiteral("Keep only the latest"), w)));
    auto* fifo = f.add("_fifoSize", new QSpinBox(w));
    // At least one item is kept: a 0 passed to setNumber() would show as 1.
    fifo->setRange(1, 999);
    fifo->setValue(5);
    keep->addWidget(fifo);
    keep->addWidget(qtFormCaption("items", w));
    keep->addStretch();
    layout->addLayout(keep);
    auto* links = new QHBoxLayout();
    // Each pair is an outlet and a title. They are buttons styled as links because connectAction()
    // wires buttons, not labels.
    for (const auto& l : {std::make_pair("_howLink", "How do channels work?"),
                          std::make_pair("_podcastLink", "Find podcasts")}) {
        QPushButton* b = qtFormButton(f, l.first, l.second, w);
        b->setFlat(true);
        b->setStyleSheet(QStringLiteral("color: #2050c0; text-decoration: underline"));
        b->setCursor(Qt::PointingHandCursor);
        links->addWidget(b);
    }
    links->addStretch();
    layout->addLayout(links);
    QHBoxLayout* foot = qtFormFoot(layout);
    foot->addStretch();
    foot->addWidget(qtFormButton(f, "_cancelButton", "Cancel", w));
    QPushButton* ok = qtFormButton(f, "_subscribeButton", "Subscribe", w);
    ok->setDefault(true);
    foot->addWidget(ok);
}

void qtFormBuildLogLevels(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("Log Levels"));
    auto* layout = new QVBoxLayout(w);
    // Each pair is an outlet and a title, shown in this order. The boxes are independent, so one
    // level can be on while another is off.
    const std::pair<const char*, const char*> boxes[] = {{"_buttonError", "Errors"}, {"_buttonWarn", "Warnings"},
                                                         {"_buttonInfo", "Information"}, {"_buttonDebug", "Debugging"},
                                                         {"_buttonFlush", "Write each line at once"}};
    for (const auto& b : boxes)
        layout->addWidget(f.add(b.first, new QCheckBox(QString::fromUtf8(b.second), w)));
    auto* size = new QHBoxLayout();
    size->addWidget(qtFormCaption("Largest log (KB, 0: no limit):", w));
    auto* field = f.add("_fieldSize", new QSpinBox(w));
    // Up to 1048576 KB, which is 1 GB. Without a range of its own, a spin box would stop at 99.
    field->setRange(0, 1 << 20);
    size->addWidget(field);
    layout->addLayout(size);
    QHBoxLayout* foot = qtFormFoot(layout);
    foot->addStretch();
    foot->addWidget(qtFormButton(f, "_cancelButton", "Cancel", w));
    QPushButton* ok = qtFormButton(f, "_okButton", "OK", w);
    ok->setDefault(true);
    foot->addWidget(ok);
}

void qtFormBuildProxyAuth(QtForm& f)
{
    QWidget* w = f.root();
    w->setWindowTitle(QStringLiteral("Proxy Authentication"));
    auto* layout = new QVBoxLayout(w);
    layout->addWidget(qtFormCaption("Your proxy server asks for a user name and password.", w));
    auto* form = new QFormLayout();
    // These two outlets have no leading underscore, and lookup needs the exact name.
    form->addRow(QStringLiteral("User name:"), f.add("userName", new QLineEdit(w)));
    auto* password = f.add("userPassword", new QLineEdit(w));
    // Masks the display alone; text() still returns what was typed.
    password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Password:"), password);
    layout->addLayout(form);
    QHBoxLayout* foot = qtFormFoot(layout);
    foot->addStretch();
    foot->addWidget(qtFormButton(f, "_cancelButton", "Cancel", w));
    QPushButton* ok = qtFormButton(f, "_authenticateButton", "Authenticate", w);
    ok->setDefault(true);
    foot->addWidget(ok);
}

} // namespace

std::unique_ptr<Form> QtFormFactory::create(const std::string& definition, ImageLoader* images)
{
    // Ties a definition's name to the function that fills it. A new window needs a builder and a
    // row here, and names must match exactly, including case.
    static const struct {
        const char* name;
        void (*build)(QtForm&);
    } definitions[] = {
        {"PackageInfoWnd", qtFormBuildPackageInfo}, {"HtmlAdWnd", qtFormBuildAd},
        {"AboutWnd", qtFormBuildAbout},             {"BugReportWnd", qtFormBuildBugReport},
        {"HtmlInfoWnd", qtFormBuildHtmlInfo},       {"SendToWebWnd", qtFormBuildSendToWeb},
        {"AddRssWnd", qtFormBuildAddRss},           {"LogLevels", qtFormBuildLogLevels},
        {"ProxyAuthPanel", qtFormBuildProxyAuth},
    };
    for (const auto& d : definitions) {
        if (definition != d.name)
            continue;
        // The builder runs while the smart pointer already owns the form, so an exception there
        // still frees it.
        std::unique_ptr<QtForm> f(new QtForm(definition, images));
        d.build(*f);
        return std::unique_ptr<Form>(std::move(f));
    }
    // An unknown name gives a null pointer and not an error, so a caller has to check the result.
    return std::unique_ptr<Form>();
}

void QtFormFactory::install(ImageLoader* images)
{
    // The loader pointer is copied into the stored function and from there into each form, so the
    // loader must outlive both. The factory object itself is not captured.
    setFormFactory([images](const std::string& d) { return create(d, images); });
}

} // namespace ui
