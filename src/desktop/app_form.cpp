#include "desktop/app.hpp"
#include "desktop/settings_store.hpp"

namespace pellomar {

void App::_load_into_ui(const json& s) {
    fill_form(*_form, s);
}

RuntimeSettings App::_collect_ui_settings() const {
    return collect_settings(*_form);
}

void App::_save_settings() {
    const RuntimeSettings collected = _collect_ui_settings();
    const json record = to_json(collected);
    _store->save(record);
    // Kept only once the store took it, so a failed save leaves the previous record.
    _settings = record;
    _log("✅ Settings saved (local).");
}

RuntimeSettings App::_get_runtime_settings() const {
    return _collect_ui_settings();
}

} // namespace pellomar
