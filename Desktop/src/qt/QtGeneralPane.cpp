/*
 * Builds the General preferences pane and moves values between its widgets and the code that
 * drives it. The constructor lays out the group boxes and the bottom row, then routes user input
 * through act(), which passes an action code to the handler set with onAction. The code carries no
 * value, so the handler reads the new state back with getters such as selectedCountry() or
 * sexRow(). The setters raise no action, because the connected signals come from clicks and user
 * choices, not from setChecked() or setCurrentIndex().
 */
#include "QtGeneralPane.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "QtControls.h"
#include "QtPainter.h"

namespace ui {

QtGeneralPane::QtGeneralPane(ImageLoader* images) : QtPaneOf<GeneralPaneView>(520, 430), m_images(images)
{
    QVBoxLayout* outer = new QVBoxLayout(m_widget);

    QGroupBox* startup = new QGroupBox(QStringLiteral("Startup and behaviour"), m_widget);
    QVBoxLayout* s = new QVBoxLayout(startup);
    m_autoLaunch = new QCheckBox(QStringLiteral("Start Zelvo when I log in"), startup);
    s->addWidget(m_autoLaunch);
    // These boxes are tied to their preference keys by bindCheckBox and get no act() connection,
    // so a further one takes just another row here.
    struct Bound {
        const char* key;
        const char* title;
    } bound[] = {
        {"kPromptBeforeQuitWithActiveUploads", "Ask before quitting while packages are being sent"},
        {"kUseMenuBar", "Show Zelvo in the notification area"},
        {"kAutoDownload", "Start downloading opened packages at once"},
        {"kUseSSLPort", "Reach the service over its secure port"},
    };
    for (const Bound& b : bound) {
        QCheckBox* box = new QCheckBox(QString::fromUtf8(b.title), startup);
        s->addWidget(box);
        bindCheckBox(b.key, box);
    }
    outer->addWidget(startup);

    QGroupBox* account = new QGroupBox(QStringLiteral("Account"), m_widget);
    QHBoxLayout* a = new QHBoxLayout(account);
    m_logo = new QLabel(account);
    m_logo->setFixedSize(48, 48);
    a->addWidget(m_logo);
    QVBoxLayout* texts = new QVBoxLayout();
    m_subName = newPlainLabel("You are signed in as a guest.", account);
    m_subDesc = newPlainLabel("", account);
    m_subDesc->setWordWrap(true);
    texts->addWidget(m_subName);
    texts->addWidget(m_subDesc);
    // The stretch of 1 gives the texts the spare width, and the buttons keep their own.
    a->addLayout(texts, 1);
    QVBoxLayout* buttons = new QVBoxLayout();
    m_myAccount = new QPushButton(QStringLiteral("My Account"), account);
    QPushButton* upgrade = new QPushButton(QStringLiteral("Upgrade"), account);
    buttons->addWidget(m_myAccount);
    buttons->addWidget(upgrade);
    a->addLayout(buttons);
    outer->addWidget(account);

    QGroupBox* about = new QGroupBox(QStringLiteral("About you"), m_widget);
    QFormLayout* f = new QFormLayout(about);
    m_country = new QComboBox(about);
    m_country->setMaxVisibleItems(20);
    f->addRow(QStringLiteral("Country:"), m_country);
    m_age = new QComboBox(about);
    m_age->setMaxVisibleItems(20);
    f->addRow(QStringLiteral("Year of birth:"), m_age);
    QHBoxLayout* sex = new QHBoxLayout();
    m_male = new QRadioButton(QStringLiteral("Male"), about);
    m_female = new QRadioButton(QStringLiteral("Female"), about);
    m_sex = new QButtonGroup(about);
    // The ids are the rows that setSexRow() and sexRow() exchange, 0 for male and 1 for female.
    // Without explicit ids Qt would hand out negative ones.
    m_sex->addButton(m_male, 0);
    m_sex->addButton(m_female, 1);
    sex->addWidget(m_male);
    sex->addWidget(m_female);
    sex->addStretch();
    f->addRow(QStringLiteral("Sex:"), sex);
    outer->addWidget(about);

    QHBoxLayout* bottom = new QHBoxLayout();
    bottom->addStretch();
    m_revert = new QPushButton(QStringLiteral("Revert to Defaults"), m_widget);
    bottom->addWidget(m_revert);
    outer->addLayout(bottom);
    outer->addStretch();

    // With m_widget as the context object, Qt drops these connections when that widget is
    // destroyed.
    QObject::connect(m_autoLaunch, &QCheckBox::clicked, m_widget, [this] { act(AutoStart); });
    QObject::connect(m_country, QOverload<int>::of(&QComboBox::activated), m_widget, [this](int) { act(Country); });
    QObject::connect(m_age, QOverload<int>::of(&QComboBox::activated), m_widget, [this](int) { act(Year); });
    QObject::connect(m_sex, &QButtonGroup::idClicked, m_widget, [this](int) { act(Sex); });
    QObject::connect(m_myAccount, &QPushButton::clicked, m_widget, [this] { act(MyAccount); });
    QObject::connect(upgrade, &QPushButton::clicked, m_widget, [this] { act(Upgrade); });
    QObject::connect(m_revert, &QPushButton::clicked, m_widget, [this] { act(Revert); });
}

void QtGeneralPane::setAutoLaunch(bool on) { m_autoLaunch->setChecked(on); }
bool QtGeneralPane::autoLaunch() const { return m_autoLaunch->isChecked(); }
void QtGeneralPane::setMyAccountTitle(const std::string& title) { m_myAccount->setText(plainTitle(title)); }

void QtGeneralPane::setLogoImage(const std::string& name)
{
    // The edition logos are named with their ".png".
    std::string base = name;
    // Cuts the ending only when something is left before it: "a.png" becomes "a", while a bare
    // ".png" stays as it is.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".png") == 0)
        base.resize(base.size() - 4);
    // A null loader, a null result and an image that is not a QtImage all leave qi null, which
    // clears the logo shown before. The local img keeps the image alive while qi is used.
    auto img = m_images ? m_images->load(base, false) : nullptr;
    const QtImage* qi = dynamic_cast<const QtImage*>(img.get());
    m_logo->setPixmap(qi ? QPixmap::fromImage(qi->image()).scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                         : QPixmap());
}

void QtGeneralPane::setSubDesc(const std::string& text) { setPlainText(m_subDesc, text); }
void QtGeneralPane::setSubNameHidden(bool hidden) { m_subName->setHidden(hidden); }

// Replaces the whole list and drops the earlier choice, so selectCountry() has to come after this
// call.
void QtGeneralPane::setCountryItems(const std::vector<std::string>& titles)
{
    m_country->clear();
    for (const std::string& t : titles)
        m_country->addItem(QString::fromStdString(t));
    // With an empty list there is no row 0, and the index stays -1.
    m_country->setCurrentIndex(0);
}

// An index outside the list leaves nothing selected, and selectedCountry() then gives -1.
void QtGeneralPane::selectCountry(int index) { m_country->setCurrentIndex(index); }
int QtGeneralPane::selectedCountry() const { return m_country->currentIndex(); }

void QtGeneralPane::setYearItems(const std::vector<std::string>& titles)
{
    m_age->clear();
    for (const std::string& t : titles)
        m_age->addItem(QString::fromStdString(t));
    m_age->setCurrentIndex(0);
}

void QtGeneralPane::selectYear(int index) { m_age->setCurrentIndex(index); }
int QtGeneralPane::selectedYear() const { return m_age->currentIndex(); }
// Gives an empty string for an index outside the list.
std::string QtGeneralPane::yearTitle(int index) const { return m_age->itemText(index).toStdString(); }

// A row other than 0 or 1 clears the choice. That includes the -1 that sexRow() gives when neither
// button is checked, so a value read there can be set again unchanged.
void QtGeneralPane::setSexRow(int row)
{
    if (row == 0 || row == 1) {
        m_sex->button(row)->setChecked(true);
        return;
    }
    // An exclusive group does not let its checked button be unchecked, so the rule is lifted while
    // both are cleared. It must be restored afterwards, or both could be checked at once.
    m_sex->setExclusive(false);
    m_male->setChecked(false);
    m_female->setChecked(false);
    m_sex->setExclusive(true);
}

int QtGeneralPane::sexRow() const { return m_sex->checkedId(); }

} // namespace ui
