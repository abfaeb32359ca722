#pragma once

#include "common/json.hpp"
#include "common/runtime_settings.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pellomar {

// One value of the form. The window thread writes it (through the bound widget or the program) and the
// engine thread reads it at any time, so the value itself sits behind a small lock; widgets follow the
// value through the observers, which run on the writing (window) thread.
template <typename T> class FormVar {
public:
    explicit FormVar(T initial = T{}) : _value(std::move(initial)) {}
    FormVar(const FormVar&) = delete;
    FormVar& operator=(const FormVar&) = delete;

    T get() const {
        std::lock_guard lock(_mutex);
        return _value;
    }

    // Window thread only. Observers hear of a real change only, so a widget that pushes its own edit
    // back here is not told again.
    void set(T value) {
        {
            std::lock_guard lock(_mutex);
            if (_value == value) return;
            _value = std::move(value);
        }
        const T now = get();
        for (const auto& observer : _observers)
            observer(now);
    }

    // Window thread only, while the widgets are built.
    void on_change(std::function<void(const T&)> observer) { _observers.push_back(std::move(observer)); }

private:
    mutable std::mutex _mutex;
    T _value;
    std::vector<std::function<void(const T&)>> _observers;
};

using StringVar = FormVar<std::string>;
using BooleanVar = FormVar<bool>;

// The 17 values of the trading and mail forms with their values before anything is loaded.
struct FormValues {
    StringVar api_key_var;
    StringVar api_secret_var;
    StringVar symbol_var;
    StringVar sl_pct_var;
    StringVar tp_pct_var;
    StringVar leverage_var;
    StringVar margin_mode_var{"isolated"};
    BooleanVar auto_borrow_var{true};
    BooleanVar auto_repay_var{true};
    BooleanVar email_enabled_var{false};
    StringVar email_provider_var{"gmail"};
    StringVar smtp_host_var;
    StringVar smtp_port_var;
    BooleanVar smtp_secure_var{true};
    StringVar smtp_user_var;
    StringVar smtp_pass_var;
    StringVar mail_to_var;
};

// The record the form yields, with the form's coercions and fallbacks. Safe from any thread.
RuntimeSettings collect_settings(const FormValues& form);

// Fills every value from a stored record; keys it lacks take the first-start defaults. Window thread.
void fill_form(FormValues& form, const json& stored);

// How a stored value shows in a text field: whole numbers without a point, doubles in their shortest
// round-trip form with ".0" for whole ones, texts unchanged.
std::string text_form(const json& value);

// The pair as the form yields it: trimmed, upper case, "BTCUSDC" when empty.
std::string pair_from_text(const std::string& text);

} // namespace pellomar
