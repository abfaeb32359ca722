#pragma once

#include "json.hpp"

#include <string>

namespace pellomar {

// The flat settings record the window collects from its form. Field order is the order of the settings
// file. The defaults are the form's defaults on a first start.
struct RuntimeSettings {
    std::string api_key;
    std::string api_secret;
    std::string symbol = "BTCUSDC";
    double sl_pct = 0.8;
    double tp_pct = 0.0;
    double leverage = 9.0; // safety percentage kept back from the borrowing limit, not a multiplier
    std::string margin_mode = "isolated";
    bool auto_borrow = true;
    bool auto_repay = true;
    bool email_enabled = false;
    std::string email_provider = "gmail";
    std::string smtp_host;
    long long smtp_port = 0;
    bool smtp_secure = true;
    std::string smtp_user;
    std::string smtp_pass;
    std::string mail_to;

    bool operator==(const RuntimeSettings&) const = default;
};

// The 17 keys in record order.
json to_json(const RuntimeSettings& settings);

// Builds a record from a stored object: keys that are missing keep the record's defaults; a value of the
// wrong kind is coerced the way the form would show it (numbers from texts, flags by truth).
RuntimeSettings runtime_settings_from_json(const json& object);

} // namespace pellomar
