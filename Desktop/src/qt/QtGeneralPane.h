/*
 * Offers the pane's state as plain setters and getters over Qt widgets, with a single callback for
 * user input. The widgets hold the current values, so the getters read them directly and no second
 * copy has to be kept in step.
 */
#pragma once

#include <functional>

#include "PreferencesWindow.h"
#include "QtPreferencePane.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace ui {

class ImageLoader;

// The General pane on Qt: start at login and the bound check boxes, the
// account's edition, the demographics and the revert button.
class QtGeneralPane : public QtPaneOf<GeneralPaneView> {
public:
    explicit QtGeneralPane(ImageLoader* images);

    void setAutoLaunch(bool on) override;
    bool autoLaunch() const override;
    void setMyAccountTitle(const std::string& title) override;
    void setLogoImage(const std::string& name) override;
    void setSubDesc(const std::string& text) override;
    void setSubNameHidden(bool hidden) override;
    void setCountryItems(const std::vector<std::string>& titles) override;
    void selectCountry(int index) override;
    int selectedCountry() const override;
    void setYearItems(const std::vector<std::string>& titles) override;
    void selectYear(int index) override;
    int selectedYear() const override;
    std::string yearTitle(int index) const override;
    void setSexRow(int row) override;
    int sexRow() const override;
    // Keeps one handler: a second call replaces the first, and an empty function turns reporting
    // off.
    void onAction(std::function<void(Action)> handler) override { m_action = std::move(handler); }

    QCheckBox* autoLaunchBox() const { return m_autoLaunch; }
    QComboBox* countryPopUp() const { return m_country; }
    QPushButton* revertButton() const { return m_revert; }

private:
    // Input that arrives before a handler is set is dropped.
    void act(Action a)
    {
        if (m_action)
            m_action(a);
    }

    // Not owned. It may be null, which gives an empty logo; otherwise it must stay alive as long
    // as setLogoImage() can be called.
    ImageLoader* m_images;
    // The widgets and the button group belong to the Qt parent tree under m_widget and are deleted
    // with it, not by this class.
    QCheckBox* m_autoLaunch;
    QPushButton* m_myAccount;
    QLabel* m_logo;
    QLabel* m_subDesc;
    QLabel* m_subName;
    QComboBox* m_age;
    QComboBox* m_country;
    QRadioButton* m_male;
    QRadioButton* m_female;
    QButtonGroup* m_sex;
    QPushButton* m_revert;
    std::function<void(Action)> m_action;
};

} // namespace ui
