/*
 * Converts the settings record to a JSON object and back. Both directions spell out the same key
 * names by hand, so a new field needs a line in each. Reading starts from a default record and
 * lets the helpers overwrite fields whose key is present.
 */
#include "runtime_settings.hpp"

#include "number_text.hpp"

namespace pellomar {

json to_json(const RuntimeSettings& s) {
    json out = json::object();
    out["api_key"] = s.api_key;
    out["api_secret"] = s.api_secret;
    out["symbol"] = s.symbol;
    out["sl_pct"] = s.sl_pct;
    out["tp_pct"] = s.tp_pct;
    out["leverage"] = s.leverage;
    out["margin_mode"] = s.margin_mode;
    out["auto_borrow"] = s.auto_borrow;
    out["auto_repay"] = s.auto_repay;
    out["email_enabled"] = s.email_enabled;
    out["email_provider"] = s.email_provider;
    out["smtp_host"] = s.smtp_host;
    out["smtp_port"] = s.smtp_port;
    out["smtp_secure"] = s.smtp_secure;
    out["smtp_user"] = s.smtp_user;
    out["smtp_pass"] = s.smtp_pass;
    out["mail_to"] = s.mail_to;
    return out;
}

namespace {

// A missing key or a null leaves `out` alone; other kinds are stored as their JSON text, so 123
// becomes "123".
void read_text(const json& o, const char* key, std::string& out) {
    if (!o.contains(key)) return;
    const json& v = o.at(key);
    if (v.is_string())
        out = v.get<std::string>();
    else if (!v.is_null())
        out = v.dump();
}

// Only a missing key keeps the default. A null or unreadable value gives 0.0, so for sl_pct a null
// means 0.0 and not 0.8.
void read_double(const json& o, const char* key, double& out) {
    if (!o.contains(key)) return;
    try {
        out = json_to_double(o.at(key));
    } catch (const std::exception&) {
        out = 0.0;
    }
}

// Goes by truth and not by wording: a non-empty text such as "false" switches the flag on.
void read_flag(const json& o, const char* key, bool& out) {
    if (o.contains(key)) out = json_truthy(o.at(key));
}

} // namespace

RuntimeSettings runtime_settings_from_json(const json& o) {
    RuntimeSettings s;
    if (!o.is_object()) return s;
    read_text(o, "api_key", s.api_key);
    read_text(o, "api_secret", s.api_secret);
    read_text(o, "symbol", s.symbol);
    read_double(o, "sl_pct", s.sl_pct);
    read_double(o, "tp_pct", s.tp_pct);
    read_double(o, "leverage", s.leverage);
    read_text(o, "margin_mode", s.margin_mode);
    read_flag(o, "auto_borrow", s.auto_borrow);
    read_flag(o, "auto_repay", s.auto_repay);
    read_flag(o, "email_enabled", s.email_enabled);
    read_text(o, "email_provider", s.email_provider);
    read_text(o, "smtp_host", s.smtp_host);
    // Fractions are cut (587.9 gives 587), but a text must be a whole number, so "587.5" gives 0,
    // as do null and booleans.
    if (o.contains("smtp_port")) {
        const json& v = o.at("smtp_port");
        if (v.is_number_integer())
            s.smtp_port = v.get<long long>();
        else if (v.is_number())
            s.smtp_port = static_cast<long long>(v.get<double>());
        else if (v.is_string())
            s.smtp_port = parse_integer(v.get<std::string>()).value_or(0);
        else
            s.smtp_port = 0;
    }
    read_flag(o, "smtp_secure", s.smtp_secure);
    read_text(o, "smtp_user", s.smtp_user);
    read_text(o, "smtp_pass", s.smtp_pass);
    read_text(o, "mail_to", s.mail_to);
    return s;
}

} // namespace pellomar
