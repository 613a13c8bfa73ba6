#pragma once

namespace tarvok::app {

class Dispatcher;

// set_account, probe_account, clear_account, get_user_info, update_user_name, get_my_certs.
void register_account_commands(Dispatcher& dispatcher);
// get_pwd_status, verify_password, set_sign_password, get_cached_password.
void register_password_commands(Dispatcher& dispatcher);
// get_my_software, get_software_entries, update_my_soft_note, get_my_reviews, cancel_my_review,
// submit_software_review.
void register_software_commands(Dispatcher& dispatcher);
// sign_files_cmd, expand_paths, sign_runs.
void register_sign_commands(Dispatcher& dispatcher);
// upload_review.
void register_review_upload_command(Dispatcher& dispatcher);
// parse_installer.
void register_installer_commands(Dispatcher& dispatcher);

}  // namespace tarvok::app
