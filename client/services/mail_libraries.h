/*
 * Declares the tables of function pointers through which the mail engine reaches libetpan, OpenSSL
 * and GMime without linking to them. Each member takes its type from the library's own prototype;
 * decltype does not evaluate its operand, so naming a function here leaves the linker nothing to
 * resolve, while calls through the entry are still type-checked. A caller gets the filled table
 * from mailLibraries() and, when that is null, the reason from mailLibrariesError(). A
 * default-constructed table holds only null pointers and cannot be called through.
 */
#pragma once

#include <QString>

// GLib names a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")
#include <libetpan/libetpan.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace velmira::mail {

// The mail engine's system libraries as it calls them. libetpan (with
// GnuTLS, SASL and the rest it needs), GMime (with GLib's object system and
// GPGME) and OpenSSL would cost every start, also the login screen's: they
// are linked by a library of the program's own (velmira_mail_bridge), loaded
// the first time mail is used, which hands out their functions here. The
// headers' macros that call into the libraries (clist_append, sk_X509_*,
// GMime's type checks) are spelled out through these entries.
struct EtpanFunctions {
    decltype(&::clist_foreach) clist_foreach = nullptr;
    // Frees the list's cells but not the data they point to; contents have to be released first,
    // for instance through clist_foreach.
    decltype(&::clist_free) clist_free = nullptr;
    decltype(&::clist_insert_after) clist_insert_after = nullptr;
    decltype(&::clist_new) clist_new = nullptr;
    decltype(&::mailimap_authenticate) mailimap_authenticate = nullptr;
    // Hands out a capability list that the caller releases with mailimap_capability_data_free.
    decltype(&::mailimap_capability) mailimap_capability = nullptr;
    decltype(&::mailimap_capability_data_free) mailimap_capability_data_free = nullptr;
    // Takes an already open stream and reads the greeting. Success comes back as one of two
    // non-zero codes, authenticated or not, so a comparison with MAILIMAP_NO_ERROR alone would
    // take it for a failure.
    decltype(&::mailimap_connect) mailimap_connect = nullptr;
    decltype(&::mailimap_expunge) mailimap_expunge = nullptr;
    decltype(&::mailimap_fetch) mailimap_fetch = nullptr;
    // The peek form leaves the message unread on the server; the plain body section below sets its
    // \Seen flag as a side effect.
    decltype(&::mailimap_fetch_att_new_body_peek_section) mailimap_fetch_att_new_body_peek_section = nullptr;
    decltype(&::mailimap_fetch_att_new_body_section) mailimap_fetch_att_new_body_section = nullptr;
    decltype(&::mailimap_fetch_att_new_bodystructure) mailimap_fetch_att_new_bodystructure = nullptr;
    decltype(&::mailimap_fetch_att_new_envelope) mailimap_fetch_att_new_envelope = nullptr;
    decltype(&::mailimap_fetch_att_new_flags) mailimap_fetch_att_new_flags = nullptr;
    decltype(&::mailimap_fetch_att_new_rfc822_size) mailimap_fetch_att_new_rfc822_size = nullptr;
    decltype(&::mailimap_fetch_att_new_uid) mailimap_fetch_att_new_uid = nullptr;
    // Releases the result of a fetch; mailimap_fetch_type_free releases the request. The two are
    // separate objects.
    decltype(&::mailimap_fetch_list_free) mailimap_fetch_list_free = nullptr;
    decltype(&::mailimap_fetch_type_free) mailimap_fetch_type_free = nullptr;
    // An attribute added successfully belongs to the fetch type and is freed with it; after a
    // failed add it is still the caller's. Flags and flag lists follow the same rule.
    decltype(&::mailimap_fetch_type_new_fetch_att_list_add) mailimap_fetch_type_new_fetch_att_list_add = nullptr;
    decltype(&::mailimap_fetch_type_new_fetch_att_list_empty) mailimap_fetch_type_new_fetch_att_list_empty = nullptr;
    decltype(&::mailimap_flag_list_add) mailimap_flag_list_add = nullptr;
    decltype(&::mailimap_flag_list_free) mailimap_flag_list_free = nullptr;
    decltype(&::mailimap_flag_list_new_empty) mailimap_flag_list_new_empty = nullptr;
    decltype(&::mailimap_flag_new_deleted) mailimap_flag_new_deleted = nullptr;
    decltype(&::mailimap_flag_new_draft) mailimap_flag_new_draft = nullptr;
    decltype(&::mailimap_flag_new_seen) mailimap_flag_new_seen = nullptr;
    decltype(&::mailimap_free) mailimap_free = nullptr;
    // This and the has_ entries below look in the capability list kept in the session and do not
    // ask the server.
    decltype(&::mailimap_has_extension) mailimap_has_extension = nullptr;
    decltype(&::mailimap_has_idle) mailimap_has_idle = nullptr;
    decltype(&::mailimap_has_uidplus) mailimap_has_uidplus = nullptr;
    // Between this and mailimap_idle_done no other command may be sent on the connection.
    decltype(&::mailimap_idle) mailimap_idle = nullptr;
    decltype(&::mailimap_idle_done) mailimap_idle_done = nullptr;
    decltype(&::mailimap_logout) mailimap_logout = nullptr;
    decltype(&::mailimap_new) mailimap_new = nullptr;
    decltype(&::mailimap_noop) mailimap_noop = nullptr;
    decltype(&::mailimap_section_new) mailimap_section_new = nullptr;
    decltype(&::mailimap_section_new_header) mailimap_section_new_header = nullptr;
    decltype(&::mailimap_section_new_part) mailimap_section_new_part = nullptr;
    // Takes the part number as a list of allocated integers: part 2.1 is a list of 2 and 1.
    decltype(&::mailimap_section_part_new) mailimap_section_part_new = nullptr;
    decltype(&::mailimap_select) mailimap_select = nullptr;
    decltype(&::mailimap_select_condstore) mailimap_select_condstore = nullptr;
    // An upper end of 0 stands for "*": 101 and 0 give "101:*". The server always counts its last
    // message into such a range, so with a highest UID of 90 it still returns message 90.
    decltype(&::mailimap_set_add_interval) mailimap_set_add_interval = nullptr;
    decltype(&::mailimap_set_add_single) mailimap_set_add_single = nullptr;
    decltype(&::mailimap_set_free) mailimap_set_free = nullptr;
    decltype(&::mailimap_set_new_empty) mailimap_set_new_empty = nullptr;
    decltype(&::mailimap_set_new_interval) mailimap_set_new_interval = nullptr;
    decltype(&::mailimap_set_timeout) mailimap_set_timeout = nullptr;
    decltype(&::mailimap_store_att_flags_free) mailimap_store_att_flags_free = nullptr;
    // Silent means that the server does not send the changed flags back, so a local copy has to be
    // updated separately.
    decltype(&::mailimap_store_att_flags_new_add_flags_silent) mailimap_store_att_flags_new_add_flags_silent = nullptr;
    decltype(&::mailimap_uid_copy) mailimap_uid_copy = nullptr;
    // Removes only the deleted messages in the given set and needs UIDPLUS; plain mailimap_expunge
    // removes every message flagged deleted in the mailbox.
    decltype(&::mailimap_uid_expunge) mailimap_uid_expunge = nullptr;
    // The uid_ commands address messages by UID. The plain fetch uses sequence numbers, which
    // shift when an earlier message is expunged.
    decltype(&::mailimap_uid_fetch) mailimap_uid_fetch = nullptr;
    decltype(&::mailimap_uid_move) mailimap_uid_move = nullptr;
    decltype(&::mailimap_uid_store) mailimap_uid_store = nullptr;
    decltype(&::mailimap_uidplus_append) mailimap_uidplus_append = nullptr;
    decltype(&::mailstream_cancel) mailstream_cancel = nullptr;
    decltype(&::mailstream_certificate_chain_free) mailstream_certificate_chain_free = nullptr;
    decltype(&::mailstream_close) mailstream_close = nullptr;
    // Written data may wait in the stream's buffer until this is called, so flush before waiting
    // for an answer.
    decltype(&::mailstream_flush) mailstream_flush = nullptr;
    // The array holds each certificate in DER form, which d2i_X509 reads; it is released with
    // mailstream_certificate_chain_free.
    decltype(&::mailstream_get_certificate_chain) mailstream_get_certificate_chain = nullptr;
    decltype(&::mailstream_get_low) mailstream_get_low = nullptr;
    // Wakes a thread blocked in mailstream_wait_idle. Works only between mailstream_setup_idle and
    // mailstream_unsetup_idle.
    decltype(&::mailstream_interrupt_idle) mailstream_interrupt_idle = nullptr;
    decltype(&::mailstream_low_get_fd) mailstream_low_get_fd = nullptr;
    decltype(&::mailstream_low_set_timeout) mailstream_low_set_timeout = nullptr;
    decltype(&::mailstream_read_line_remove_eol) mailstream_read_line_remove_eol = nullptr;
    decltype(&::mailstream_setup_idle) mailstream_setup_idle = nullptr;
    // The callback receives the TLS context before the handshake, the time to call
    // mailstream_ssl_set_server_name.
    decltype(&::mailstream_ssl_open_with_callback_timeout) mailstream_ssl_open_with_callback_timeout = nullptr;
    decltype(&::mailstream_ssl_set_server_name) mailstream_ssl_set_server_name = nullptr;
    decltype(&::mailstream_unsetup_idle) mailstream_unsetup_idle = nullptr;
    decltype(&::mailstream_wait_idle) mailstream_wait_idle = nullptr;
    decltype(&::mailstream_write) mailstream_write = nullptr;
    decltype(&::mmap_string_free) mmap_string_free = nullptr;
    // Makes the growing buffer that mailstream_read_line_remove_eol fills. The line returned
    // points into it, so it is valid only until the next read or the buffer's release.
    decltype(&::mmap_string_new) mmap_string_new = nullptr;
};

// The pieces of a certificate check: parse the chain, fill a store with trusted roots, initialise
// a context with both, set the expected host, verify, then read the error. The stack entries are
// untyped, so the caller must pass X509 pointers and a matching free function.
struct MailSslFunctions {
    decltype(&::OPENSSL_sk_new_null) OPENSSL_sk_new_null = nullptr;
    decltype(&::OPENSSL_sk_pop_free) OPENSSL_sk_pop_free = nullptr;
    decltype(&::OPENSSL_sk_push) OPENSSL_sk_push = nullptr;
    decltype(&::X509_STORE_CTX_free) X509_STORE_CTX_free = nullptr;
    // The parameters belong to the context and must not be freed. They are there only after
    // X509_STORE_CTX_init.
    decltype(&::X509_STORE_CTX_get0_param) X509_STORE_CTX_get0_param = nullptr;
    decltype(&::X509_STORE_CTX_get_error) X509_STORE_CTX_get_error = nullptr;
    // Does not take over the store, the certificate or the stack of intermediates; they must
    // outlive the context.
    decltype(&::X509_STORE_CTX_init) X509_STORE_CTX_init = nullptr;
    decltype(&::X509_STORE_CTX_new) X509_STORE_CTX_new = nullptr;
    // The store takes a reference of its own, so the caller still frees its certificate.
    decltype(&::X509_STORE_add_cert) X509_STORE_add_cert = nullptr;
    decltype(&::X509_STORE_free) X509_STORE_free = nullptr;
    decltype(&::X509_STORE_new) X509_STORE_new = nullptr;
    decltype(&::X509_STORE_set_default_paths) X509_STORE_set_default_paths = nullptr;
    // Without a host set, verification covers the chain but not the server's name.
    decltype(&::X509_VERIFY_PARAM_set1_host) X509_VERIFY_PARAM_set1_host = nullptr;
    decltype(&::X509_VERIFY_PARAM_set_purpose) X509_VERIFY_PARAM_set_purpose = nullptr;
    decltype(&::X509_free) X509_free = nullptr;
    // Returns 1 for a valid chain, 0 for a rejected one and possibly a negative value on an error,
    // so a test for non-zero is not enough.
    decltype(&::X509_verify_cert) X509_verify_cert = nullptr;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr;
    // Moves the pointer it is given past the bytes it read; pass a copy when the start is still
    // needed. Null on malformed data.
    decltype(&::d2i_X509) d2i_X509 = nullptr;
};

// GMime has to be initialised with g_mime_init before the other entries are used. Its objects are
// reference-counted: those from the new, construct and parse functions are released with
// g_object_unref, while most getters only lend theirs.
struct GMimeFunctions {
    decltype(&::g_mime_init) g_mime_init = nullptr;
    decltype(&::g_object_unref) g_object_unref = nullptr;
    decltype(&::g_free) g_free = nullptr;
    // With the get_type entries below, replaces the GMIME_IS_ macros to tell containers, embedded
    // messages and leaf parts apart.
    decltype(&::g_type_check_instance_is_a) g_type_check_instance_is_a = nullptr;
    decltype(&::g_mime_multipart_get_type) g_mime_multipart_get_type = nullptr;
    decltype(&::g_mime_message_part_get_type) g_mime_message_part_get_type = nullptr;
    decltype(&::g_mime_part_get_type) g_mime_part_get_type = nullptr;
    decltype(&::g_mime_parser_options_new) g_mime_parser_options_new = nullptr;
    decltype(&::g_mime_parser_options_set_fallback_charsets) g_mime_parser_options_set_fallback_charsets = nullptr;
    decltype(&::g_mime_parser_options_set_rfc2047_compliance_mode) g_mime_parser_options_set_rfc2047_compliance_mode = nullptr;
    decltype(&::g_mime_parser_options_set_parameter_compliance_mode) g_mime_parser_options_set_parameter_compliance_mode = nullptr;
    decltype(&::g_mime_stream_mem_new) g_mime_stream_mem_new = nullptr;
    // Copies the buffer, so the caller's bytes need not outlive the stream.
    decltype(&::g_mime_stream_mem_new_with_buffer) g_mime_stream_mem_new_with_buffer = nullptr;
    // The array belongs to the stream and goes away with it; copy the bytes before releasing the
    // stream.
    decltype(&::g_mime_stream_mem_get_byte_array) g_mime_stream_mem_get_byte_array = nullptr;
    decltype(&::g_mime_stream_reset) g_mime_stream_reset = nullptr;
    decltype(&::g_mime_stream_read) g_mime_stream_read = nullptr;
    decltype(&::g_mime_stream_filter_new) g_mime_stream_filter_new = nullptr;
    // The stream takes its own reference to the filter, so the caller still releases the one it
    // created.
    decltype(&::g_mime_stream_filter_add) g_mime_stream_filter_add = nullptr;
    decltype(&::g_mime_filter_basic_new) g_mime_filter_basic_new = nullptr;
    decltype(&::g_mime_content_encoding_from_string) g_mime_content_encoding_from_string = nullptr;
    decltype(&::g_mime_parser_new_with_stream) g_mime_parser_new_with_stream = nullptr;
    decltype(&::g_mime_parser_construct_message) g_mime_parser_construct_message = nullptr;
    decltype(&::g_mime_parser_set_header_regex) g_mime_parser_set_header_regex = nullptr;
    decltype(&::g_mime_stream_tell) g_mime_stream_tell = nullptr;
    // Limits reading to a byte range of the stream; an end of -1 means no upper limit.
    decltype(&::g_mime_stream_set_bounds) g_mime_stream_set_bounds = nullptr;
    decltype(&::g_mime_message_get_mime_part) g_mime_message_get_mime_part = nullptr;
    decltype(&::g_mime_object_get_header_list) g_mime_object_get_header_list = nullptr;
    decltype(&::g_mime_object_get_content_type) g_mime_object_get_content_type = nullptr;
    decltype(&::g_mime_object_write_to_stream) g_mime_object_write_to_stream = nullptr;
    decltype(&::g_mime_content_type_get_media_type) g_mime_content_type_get_media_type = nullptr;
    decltype(&::g_mime_content_type_get_media_subtype) g_mime_content_type_get_media_subtype = nullptr;
    decltype(&::g_mime_header_list_get_count) g_mime_header_list_get_count = nullptr;
    // Access by index also reaches repeated headers such as Received, which a lookup by name would
    // not tell apart.
    decltype(&::g_mime_header_list_get_header_at) g_mime_header_list_get_header_at = nullptr;
    decltype(&::g_mime_header_get_name) g_mime_header_get_name = nullptr;
    // Still folded and encoded; g_mime_utils_header_decode_text turns encoded words into UTF-8 and
    // returns a new string for g_free.
    decltype(&::g_mime_header_get_raw_value) g_mime_header_get_raw_value = nullptr;
    decltype(&::g_mime_header_get_offset) g_mime_header_get_offset = nullptr;
    decltype(&::g_mime_multipart_get_count) g_mime_multipart_get_count = nullptr;
    decltype(&::g_mime_multipart_get_part) g_mime_multipart_get_part = nullptr;
    decltype(&::g_mime_message_part_get_message) g_mime_message_part_get_message = nullptr;
    decltype(&::g_mime_part_get_content) g_mime_part_get_content = nullptr;
    decltype(&::g_mime_data_wrapper_get_stream) g_mime_data_wrapper_get_stream = nullptr;
    decltype(&::g_mime_utils_header_decode_text) g_mime_utils_header_decode_text = nullptr;
    decltype(&::g_mime_param_list_parse) g_mime_param_list_parse = nullptr;
    decltype(&::g_mime_param_list_length) g_mime_param_list_length = nullptr;
    decltype(&::g_mime_param_list_get_parameter_at) g_mime_param_list_get_parameter_at = nullptr;
    decltype(&::g_mime_param_get_name) g_mime_param_get_name = nullptr;
    decltype(&::g_mime_param_get_value) g_mime_param_get_value = nullptr;
    decltype(&::g_mime_format_options_new) g_mime_format_options_new = nullptr;
    decltype(&::g_mime_format_options_set_newline_format) g_mime_format_options_set_newline_format = nullptr;
};

// Its layout is the contract between the program and the bridge library: both must be built from
// the same header, or entries after a changed member would lead to the wrong functions.
struct MailLibraries {
    EtpanFunctions etpan;
    MailSslFunctions ssl;
    GMimeFunctions gmime;
};

// The libraries, the bridge loaded on the first call from any thread;
// nullptr when it cannot be, and mailLibrariesError() says why.
const MailLibraries *mailLibraries();
// Also triggers the load when nothing has done so yet.
QString mailLibrariesError();

} // namespace velmira::mail
