/*
 * Keeps one form factory for the whole program, created empty on first use, and loads forms
 * through it.
 */
#include "Form.h"

namespace ui {

namespace {
FormFactory& formFactorySlot()
{
    static FormFactory factory;
    return factory;
}
} // namespace

void setFormFactory(FormFactory factory) { formFactorySlot() = std::move(factory); }

std::unique_ptr<Form> loadForm(const std::string& definition)
{
    const FormFactory& f = formFactorySlot();
    // Calling an empty std::function would throw, hence the test.
    return f ? f(definition) : std::unique_ptr<Form>();
}

} // namespace ui
