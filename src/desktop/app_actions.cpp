#include "desktop/app.hpp"
#include "desktop/theme.hpp"
#include "engine/trader_engine.hpp"
#include "mail/emailer.hpp"

namespace pellomar {

// Each step runs only after the one before it succeeded: a failed save leaves the engine disarmed and
// the badge as it was.
void App::_start_trading() {
    _save_settings();
    _engine->enable_trading(true);
    _set_badge(badge_arm, QStringLiteral("STATUS: ARMED"), THEME_SUCCESS);
    _log("🟢 START: ARMED.");
}

void App::_stop_trading() {
    _engine->enable_trading(false);
    _set_badge(badge_arm, QStringLiteral("STATUS: STOP"), THEME_DANGER);
    _log("🔴 STOP.");
}

// Runs on the window thread on purpose: the window waits for the server's answer (bounded by the mail
// time-out) so the user sees the outcome of exactly this test.
void App::_test_email() {
    const RuntimeSettings s = _collect_ui_settings();
    if (s.smtp_user.empty() || s.smtp_pass.empty() || s.mail_to.empty()) {
        _show_error("Email", "Compila Email/Password/To prima del test.");
        return;
    }
    std::string failure;
    try {
        EmailSender sender = EmailSender::from_settings(s);
        sender.ca_file = _endpoints.smtp_ca_file;
        sender.timeout_s = _endpoints.smtp_timeout_s;
        sender.send("Pellomar Rundel — Test", "Test OK. Se leggi questa email, SMTP funziona.");
        _log("✅ Test email inviato.");
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        // Not a standard exception: still reported, without a message of its own.
        failure = "unknown error";
    }
    _log("❌ Test email FAIL: " + failure);
    _show_error("Email", "Send error: " + failure);
}

} // namespace pellomar
