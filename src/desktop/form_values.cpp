/*
 * Converts between the form's values and the settings in both directions: fill_form writes a
 * stored JSON record into the values, and collect_settings reads them back as a RuntimeSettings.
 * Neither direction reports bad input: missing keys take defaults on the way in, and unreadable
 * numbers become 0 on the way out. Each value has its own lock, so a collection that runs during
 * an edit can combine old and new fields.
 */
#include "desktop/form_values.hpp"

#include "common/number_text.hpp"

namespace pellomar {

namespace {

std::string trimmed(const StringVar& var) {
    return trim(var.get());
}

// A number field: the whole trimmed text must read as a decimal floating-point number ("0" when empty);
// anything else counts as 0.0 without a message, and the field keeps what the user typed.
double number_rule(const StringVar& var) {
    std::string text = trimmed(var);
    if (text.empty()) text = "0";
    return parse_double(text).value_or(0.0);
}

long long port_rule(const StringVar& var) {
    std::string text = trimmed(var);
    if (text.empty()) text = "0";
    return parse_integer(text).value_or(0);
}

std::string or_default(const std::string& text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
}

// Gives back a reference into `stored` or to `fallback`. The fallbacks in fill_form are
// temporaries that die at the end of their statement, so use the result at once and do not keep
// it. A key stored as null counts as present: the default is not taken, and text_form shows
// "None".
const json& value_or(const json& stored, const char* key, const json& fallback) {
    if (stored.is_object()) {
        const auto found = stored.find(key);
        if (found != stored.end()) return *found;
    }
    return fallback;
}

} // namespace

// Trimming comes before the test for empty text, so " ethusdc " gives "ETHUSDC" and a field of
// blanks gives "BTCUSDC".
std::string pair_from_text(const std::string& text) {
    return or_default(to_upper_ascii(trim(text)), "BTCUSDC");
}

RuntimeSettings collect_settings(const FormValues& f) {
    RuntimeSettings s;
    s.api_key = trimmed(f.api_key_var);
    s.api_secret = trimmed(f.api_secret_var);
    s.symbol = pair_from_text(f.symbol_var.get());
    s.sl_pct = number_rule(f.sl_pct_var);
    s.tp_pct = number_rule(f.tp_pct_var);
    s.leverage = number_rule(f.leverage_var);
    // Not trimmed, unlike the typed fields; the fallback replaces only a completely empty value.
    s.margin_mode = or_default(f.margin_mode_var.get(), "isolated");
    s.auto_borrow = f.auto_borrow_var.get();
    s.auto_repay = f.auto_repay_var.get();
    s.email_enabled = f.email_enabled_var.get();
    s.email_provider = or_default(f.email_provider_var.get(), "custom");
    s.smtp_host = trimmed(f.smtp_host_var);
    s.smtp_port = port_rule(f.smtp_port_var);
    s.smtp_secure = f.smtp_secure_var.get();
    s.smtp_user = trimmed(f.smtp_user_var);
    s.smtp_pass = trimmed(f.smtp_pass_var);
    s.mail_to = trimmed(f.mail_to_var);
    return s;
}

std::string text_form(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return shortest(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    // What is left, such as a list or an object, shows as its JSON text.
    return value.dump();
}

// Each set() tells the observers of a changed value at once, so bound widgets follow while the
// record is still being filled in. A record that is not an object yields the defaults throughout.
void fill_form(FormValues& f, const json& s) {
    // The whole numbers 0 and 9 are defaults on purpose: a first start shows "0" and "9", while a saved
    // record (which holds doubles) shows "0.0" and "9.0".
    f.api_key_var.set(text_form(value_or(s, "api_key", "")));
    f.api_secret_var.set(text_form(value_or(s, "api_secret", "")));
    f.symbol_var.set(text_form(value_or(s, "symbol", "BTCUSDC")));
    f.sl_pct_var.set(text_form(value_or(s, "sl_pct", 0.8)));
    f.tp_pct_var.set(text_form(value_or(s, "tp_pct", 0)));
    f.leverage_var.set(text_form(value_or(s, "leverage", 9)));
    f.margin_mode_var.set(text_form(value_or(s, "margin_mode", "isolated")));
    f.auto_borrow_var.set(json_truthy(value_or(s, "auto_borrow", true)));
    f.auto_repay_var.set(json_truthy(value_or(s, "auto_repay", true)));
    f.email_enabled_var.set(json_truthy(value_or(s, "email_enabled", false)));
    f.email_provider_var.set(text_form(value_or(s, "email_provider", "gmail")));
    f.smtp_host_var.set(text_form(value_or(s, "smtp_host", "")));
    f.smtp_port_var.set(text_form(value_or(s, "smtp_port", "")));
    f.smtp_secure_var.set(json_truthy(value_or(s, "smtp_secure", true)));
    f.smtp_user_var.set(text_form(value_or(s, "smtp_user", "")));
    f.smtp_pass_var.set(text_form(value_or(s, "smtp_pass", "")));
    f.mail_to_var.set(text_form(value_or(s, "mail_to", "")));
}

} // namespace pellomar
