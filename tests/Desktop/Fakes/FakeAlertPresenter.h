#pragma once

#include <deque>

#include "Alert.h"

namespace ui {

// Records every alert; a modal one answers the next scripted button
// (1000 when none is left), a sheet ends when the test calls endSheet.
class FakeAlertPresenter : public AlertPresenter {
public:
    struct Shown {
        AlertSpec alert;
        bool sheet;
        Window* parent;
        std::function<void(int)> onEnd;
    };
    std::vector<Shown> shown;
    std::deque<int> answers;

    int runModal(const AlertSpec& alert) override
    {
        shown.push_back(Shown{alert, false, nullptr, nullptr});
        if (answers.empty())
            return AlertFirstButton;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    void beginSheet(const AlertSpec& alert, Window* parent, std::function<void(int)> onEnd) override
    {
        shown.push_back(Shown{alert, true, parent, onEnd});
    }
    // Presses a button of the last sheet.
    void endSheet(int button)
    {
        for (auto it = shown.rbegin(); it != shown.rend(); ++it)
            if (it->sheet) {
                // Taken out first: the handler may show the next alert,
                // which moves the records.
                std::function<void(int)> onEnd = std::move(it->onEnd);
                it->onEnd = nullptr;
                if (onEnd)
                    onEnd(button);
                return;
            }
    }
};

} // namespace ui
