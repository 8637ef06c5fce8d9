#pragma once
// The storage client library libdepotlink.so: the exports an agent finds with dlsym, as
// function-pointer types. Texts are zero-terminated UTF-8; a session is an opaque handle, 0 on
// failure. Open the library by full path from the program directory, look each name up, use it,
// and close it again.
//
// Results: functions answering int return non-zero on success and 0 on failure unless noted; the
// reason of the last failure of a session is had with get_last_error.
#include <cstdint>

extern "C" {

typedef void* DepotSession;

// Connects to host:port, says hello as user and runs the mutual CRAM-MD5 log-in. 0 on failure
// (get_last_error(0, ...) then tells why, for the calling thread).
typedef DepotSession (*remote_begin_session_fn)(const char* host, int port, const char* user,
                                                const char* password);
// Ends the session (end signal, connection closed) and frees the handle. A file still open for
// writing is abandoned: the connection closes without its end signal and the server drops it.
typedef void (*remote_end_session_fn)(DepotSession session);

// createfile: non-zero when the server created the file and waits for its data.
typedef int (*remote_create_file_fn)(DepotSession session, const char* remotePath);
// Appends count bytes to the file being written (sent in frames of up to 102400 bytes). Returns
// count; -2 when no file is being written; -3 (below -1) on a network error.
typedef int (*remote_write_file_fn)(DepotSession session, const void* data, int count);
// Sends the rest of the data and the end signal and waits for the server's end signal, which it
// sends only when every byte was stored; 0 when it does not come (the upload failed).
typedef int (*remote_close_file_fn)(DepotSession session);

// createset: a backup set, written like a file (remote_write_file) and ended with
// remote_close_set, which sends its first bytes again, complete: the server stores the set only
// with them. Non-zero when the server created the file; 0 also when the server does not know
// the command (an older server, which does not answer it: the call fails when the reply does
// not come, and get_last_error says so).
typedef int (*remote_create_set_fn)(DepotSession session, const char* remotePath);
// Sends the rest of the data, then head (count bytes, 1 to 102400) to be written over the start
// of the set, and the end signal; non-zero when the server answered with its end signal.
typedef int (*remote_close_set_fn)(DepotSession session, const void* head, int count);

// filedownload: non-zero when the server opened the file.
typedef int (*download_file_fn)(DepotSession session, const char* remotePath);
// The next chunk: non-zero with *count > 0 for a chunk (the bytes stay valid until the next
// call); non-zero with *count == 0 at the end of the file; 0 on failure.
typedef int (*get_download_data_fn)(DepotSession session, const void** data, int* count);

// del: deletes the backup sets ("*.bk") older than days in directory (give it a trailing '/' or
// '\'). The pattern is accepted for compatibility; the server always purges "*.bk".
typedef int (*remote_delete_expired_files_fn)(DepotSession session, const char* directory,
                                              const char* pattern, int days);

// filelist: calls entry once for every regular file of directory (no sub-directories, no links)
// with its name, size, last write (seconds since 1970, UTC) and first bytes (up to 2048, valid
// during the call). Non-zero when the whole list came.
typedef void (*depot_list_entry_fn)(void* user, const char* name, long long size,
                                    long long modified, const void* head, int headBytes);
typedef int (*remote_list_files_fn)(DepotSession session, const char* directory,
                                    depot_list_entry_fn entry, void* user);
// filedelete: deletes one stored file (never a directory); non-zero when it was deleted.
typedef int (*remote_delete_file_fn)(DepotSession session, const char* remotePath);

// hashfile: the server reads one stored file where it lies and answers its size, set digest and
// the walk of its framing, as one line (depot/wire/HashAnswer.h) copied into answer (size bytes,
// always zero-terminated). 1 answered; 0 failed (the server's reason, or a lost connection, in
// get_last_error); -1 the server does not know the command (one older than this client): the
// file cannot be checked there. (Beyond the designed exports.)
typedef int (*remote_hash_file_fn)(DepotSession session, const char* remotePath, char* answer,
                                   int size);

// filecheck with the local file's modification time: 1 the server wants the file ("A new file"),
// 0 the stored copy is as new, -1 on failure.
typedef int (*file_checkex_fn)(DepotSession session, const char* localPath, const char* remotePath);
// fileupload of a local file, stamped on the server with the local file's modification time.
typedef int (*upload_fileex_fn)(DepotSession session, const char* localPath, const char* remotePath);

// syncsqlserver: restores a set uploaded to the server into its standby SQL Server. Waits for
// the restore. Non-zero on "Sync sql server OK!".
typedef int (*remote_sync_sqlserver_fn)(DepotSession session, const char* directory,
                                        const char* setName, int withDifferential, int withOptions,
                                        int reserved, const char* targetDatabase,
                                        const char* options);

// Copies the last error text of the session (session 0: the calling thread's last failed
// remote_begin_session) into buffer (size bytes, always zero-terminated). Returns the text's
// full length.
typedef int (*get_last_error_fn)(DepotSession session, char* buffer, int size);

// Cuts the session's connection; may be called from any thread, also while another thread is
// inside a call of the same session. A call waiting on the server (a stalled upload or
// download) then fails at once, and so does every later call but remote_end_session, which must
// still be called to free the handle. A file being written is abandoned as by
// remote_end_session. (Beyond the designed exports: a caller that gives a job up uses it.)
typedef void (*remote_interrupt_session_fn)(DepotSession session);

}  // extern "C"
