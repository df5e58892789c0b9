// Files and directories over the POSIX file interface: reading and writing
// whole files, copying, directory paths, status tests, tree walks, temporary
// names, names from paths and URLs, number files and advisory locks.
//
// The data folder holds the message database and the session state, so
// everything made here is private to the user: directories are created with
// FILES_DIR_MODE and files with FILES_FILE_MODE.
//
// "Blank" means NULL, empty or only white space. No function keeps state or
// takes a lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum : mode_t {
  FILES_DIR_MODE = 0700,
  FILES_FILE_MODE = 0600,
};

// Directory walks: the folder path must be shorter than FILES_WALK_DIR_MAX
// characters; an entry whose full path would exceed FILES_WALK_PATH_MAX
// characters is skipped.
enum { FILES_WALK_DIR_MAX = 251, FILES_WALK_PATH_MAX = 255 };

// ---- Opening, reading and writing -----------------------------------------

// fopen modes for a file read whole (not inherited by programs the process
// starts) and for one made anew to be written and read. The Windows C runtime
// knows no "e" and translates line ends unless told "b".
#if defined(_WIN32)
#define FILES_FOPEN_READ "rb"
#define FILES_FOPEN_NEW "wb+"
#else
#define FILES_FOPEN_READ "re"
#define FILES_FOPEN_NEW "w+"
#endif

// Read-only descriptor, or -1.
int file_open_read(const char* path);
// Read-only descriptor of the regular file path leads to (a link at the
// name is followed), looked at before it is opened and opened without
// waiting on what is there: -1, with errno EINVAL, when it leads to no
// regular file (a FIFO, a device, a folder), whose open or reads could
// wait for good. For a file the application names to be read and sent.
int file_open_read_regular(const char* path);
// Read-only descriptor of the regular file at path, opened without
// following a link at that name and without waiting on what is there (a
// FIFO, a device, a link or a folder is no regular file): -1 for those.
int file_open_regular(const char* path);
// Read-write descriptor, at its start, of a file of the caller's own at
// path: one made new (FILES_FILE_MODE, exclusively: a link at path is not
// followed) when nothing is there. When a regular file with no other name
// is there, a new file with its bytes (flushed), made beside path (a
// temporary of kind FILES_TEMP_OWN) and renamed over it, while no other
// open holds the file there: a file that was there is only read, never
// written, since no look at the name and the count at one moment can tell
// that it has no name elsewhere. Windows, where no name of an open file
// can be removed meanwhile, takes that file itself after such a look.
// What is there is not waited on. -1, with errno EINVAL for what is no
// such file (a link, a FIFO, a device, a folder, a file with another name
// as well: a hard link to it), EBUSY when another open holds it, or the
// copy's errno (ESTALE: something else was put at path meanwhile).
int file_open_regular_rw(const char* path);
// 1 when path names the file open at fd (the same device and file number;
// a link at path is not followed), else 0.
int fd_at_name(int fd, const char* path);

// ---- Taking a file from its name --------------------------------------------

// A file taken from its name to be written in place by one taker alone, and
// then given back to that name, placed at another or removed.
//
// POSIX: the name is moved (one rename) into a folder beside it,
// "<file>" FILES_TAKE_MARK, made with FILES_DIR_MODE (exclusively, or found
// left by an earlier take) that only this user can enter, and held (fd_hold)
// before anything is moved into it, so a second take of the same name is
// refused at once (EBUSY) whatever the first one is doing. Where the file
// system takes no lock on a folder (an NFS client), the file in it is held
// instead, open for writing, once it is there: a take that holds it runs,
// another is refused (EBUSY), and the file is held until it has left the
// folder. A folder a take made and cannot use is removed, and one left
// empty at a take's end is removed also when it was moved to another name
// meanwhile (where the system tells that name: Linux, macOS). The file is
// judged there by its descriptor: a regular file whose only name is the one
// in the folder has no name elsewhere, and nobody else can give it one
// there; no byte of it is read or copied. A file already in the folder (a
// take that was killed) is taken as it is. Windows, where no name of an
// open file can be removed meanwhile, takes the file at its name itself
// once its identity and number of names, read at one moment, show it has no
// other name (file_open_regular_rw), and holds it there.
struct FileTaken {
  int fd;      // the file, read-write, at its start
  int folder;  // the folder it is kept in, held (-1: none, Windows)
};
#define FILES_TAKE_MARK FILES_TEMP_MARK "taken"
// The taken file: the one in the folder, else the one at path moved in,
// else (nothing at path) a new empty one. 0 with *taken set; -1 with errno
// EINVAL (what is there is no regular file: a link, a FIFO, a device, a
// folder), EPERM (a file of another user) or EMLINK (a file with another
// name as well: a hard link), each given back to path untouched; EBUSY when
// another take holds it (or its folder keeps being removed); else the
// cause (ENOSPC, EIO, ENAMETOOLONG, EACCES: a folder of that name is not
// this user's private folder; ENOLCK or the like: the file system takes no
// lock on the folder nor on the file), what was at path staying there.
int file_take(const char* path, FileTaken* taken);
// Gives the taken file back to path (replacing what was put there as a
// name) and ends the take: its folder removed, both descriptors closed.
// 0, or -1 with errno set: the file stays in the folder, where the next take
// of path finds it.
int file_give_back(FileTaken* taken, const char* path);
// Moves the taken file to destination (replacing what is there as a name;
// another file system: a copy from its descriptor, as file_copy_into_place
// makes one, a temporary of kind FILES_TEMP_MOVE) and ends the take. 0, or
// -1 with errno set: the taken file is removed and destination is as it
// was.
int file_taken_place(FileTaken* taken, const char* path, const char* destination);
// Removes the taken file and ends the take.
void file_taken_remove(FileTaken* taken, const char* path);
// The folder a take of path keeps the file in, into buf (size bytes): its
// length, or -1 with errno set (buf empty) when it, or the path of the file
// in it, would not fit size bytes. The name of path is shortened in it
// (file_name_fit) where it would not fit FILES_NAME_MAX bytes.
int file_take_folder(const char* path, char* buf, size_t size);
// Read-write descriptor, created (FILES_FILE_MODE) when missing and emptied
// when truncate is set; -1 (logged) on failure.
int open_file(const char* path, int truncate);
int open_file_truncate(const char* path);
// One read of up to size bytes; a NUL follows the data when 0 < read < size.
// Bytes read, or -1.
int file_read_bytes(const char* path, void* buf, int size);
int file_read_text(const char* path, char* buf, int size);
// The whole regular file (below 2 GiB) in a new buffer with a NUL after the
// data; *size_out is the number of bytes in it (0 on failure). NULL when the
// path is no regular file, the file is empty or unreadable, or memory runs
// out. The caller frees the buffer.
char* read_file(const char* path, uint32_t* size_out);
// read_file of the regular file at path only (file_open_regular): a link
// at that name is not followed.
char* read_file_no_link(const char* path, uint32_t* size_out);
// Creates or empties the file and writes len bytes. len, or -1.
int file_write(const char* path, const void* data, uint32_t len);
// Replaces the file whole: len bytes go to a temporary of its own beside
// path (file_temp_beside, FILES_TEMP_REPLACE), which is flushed and renamed
// over path, so callers at once never mix their bytes, and a failure (a
// full or read-only folder) leaves the previous file as it was and no
// temporary behind. Temporaries that killed replaces of path left are
// removed first. len, or -1 after logging the failing step with its errno.
int file_replace(const char* path, const void* data, uint32_t len);
// Copies a non-empty regular file. 0, or -1; on a read or write failure the
// destination is removed rather than left truncated.
int file_copy(const char* source, const char* destination);
// Copies the non-empty regular file at source (a link there not followed,
// a FIFO not waited on) to a new file beside destination (a temporary of
// kind FILES_TEMP_COPY, see below), flushed and renamed over destination
// when it is still the file written: what stands at destination (a link, a
// FIFO, a second name of another file) is replaced as a name, never opened
// or written through. Copies that killed ones to destination left are
// removed first. 0, or -1 with errno set: destination as it was, and no
// copy left.
int file_copy_into_place(const char* source, const char* destination);
// file_copy_into_place of the file open at fd (a regular one, not empty):
// all of it, from its start whatever was read of it before, of the size fd
// has now, so that what is copied is the file the caller read, whatever has
// come to stand at its name since. fd stays open. 0, or -1 with errno set.
int fd_copy_into_place(int fd, const char* destination);
// Moves the file open at fd from source to destination, only while source
// still names it (fd_at_name), and closes fd in every case. POSIX renames
// by name only: what is put at source between the check and the rename is
// moved instead, which the check after the rename tells (destination no
// longer names the file held): it is left there, whole, and the answer is
// -1. Another file system: the file is copied from fd into place (as
// file_copy_into_place does, a temporary of kind FILES_TEMP_MOVE) and
// source removed when it still names it. 0, or -1 with errno set (ESTALE:
// source or destination names another file or none); a failure removes
// source only when it is still the file held. Windows moves no open file:
// there fd is checked at source and closed just before the move.
int file_place_held(int fd, const char* source, const char* destination);
// Moves a regular file: a rename, else (another file system) a copy to a
// temporary beside the destination (file_temp_beside, FILES_TEMP_MOVE),
// flushed to the disk and renamed over the destination, the folder flushed;
// the source is removed last, and copies that killed moves to the
// destination left are removed. 0, or -1 with errno set: the source stays,
// no copy is left, and the destination is as it was (an earlier file there
// whole) unless only the folder's flush failed, which leaves the copy in
// place of it.
int file_move(const char* source, const char* destination);
// Size by seeking to the end and back; -1 on failure.
int64_t fd_file_size(int fd);
// The unsigned decimal number at the start of the file; 0 when missing or
// when it holds no number.
uint32_t file_read_number(const char* path);
// Writes "%u" into the file (created or emptied). 0, or -1.
int file_write_number(const char* path, uint32_t number);

// ---- Directories and file status ------------------------------------------

// One directory with exactly this mode (chmod, so the umask does not apply).
// 0 when created or already there, else -1.
int mkdir_one(const char* path, mode_t mode);
// The directory and, for an absolute path, its missing parents (parents_only:
// only the directories above the last component). 0 when the path is a
// directory afterwards (or, parents_only, its parents are), else -1.
int mkdir_p(const char* path, mode_t mode, int parents_only);
int mkdir_path(const char* path, mode_t mode);
// mkdir_path with FILES_DIR_MODE.
int mkdir_default(const char* path);
// The parents of a file path with FILES_DIR_MODE.
int mkdir_parents(const char* path);
// 0 when a directory is there or one mkdir (FILES_DIR_MODE) made it, else -1.
int dir_ensure(const char* path);
// 0 when the path is a directory, else -1.
int dir_exists(const char* path);
// 0 when the path is a regular file (size written when size_out is given),
// else -1 (size 0).
int file_exists(const char* path, int64_t* size_out);
// Seconds since the last modification, or -1.
int64_t file_age(const char* path);
// Access and modification times to now. 0, or -1.
int fd_touch(int fd);
int file_touch_now(const char* path);
// Touches a regular file; 0 when afterwards both its times lie at most
// seconds back, else -1.
int file_touch(const char* path, uint32_t seconds);
// 1 when the path itself is a symbolic link, 0 when not, -1 when it cannot
// be examined.
int file_is_symlink(const char* path);
// The link's target in a new text (caller frees), or NULL.
char* file_readlink(const char* path);
// Deletes a file (leading white space skipped in both texts). With a
// non-blank folder the path must lie directly in it. 0 when the file is gone
// afterwards (also when it was already missing), else -1.
int delete_file_in(const char* path, const char* folder);

// Called for each regular file; a non-zero answer ends the walk of the
// current folder.
typedef int (*dir_walk_fn)(void* user, const char* name, const char* path, const struct stat* st);
// Walks the tree below folder (links followed). With a pattern, only files
// whose full path matches fnmatch(pattern, path, FNM_PERIOD) are reported.
// An entry that cannot be examined ends the walk of its folder. 0, or -1
// when the folder is NULL, too long or cannot be opened.
int dir_walk(const char* folder, const char* pattern, void* user, dir_walk_fn callback);
// Regular files directly in folder, names not beginning with '.', last
// accessed more than seconds ago. The count, or -1. The macOS and Windows
// builds delete each such file as they count it, and look at every name but
// "." and "..".
int dir_count_old(const char* folder, uint32_t seconds);

// ---- Shared views ----------------------------------------------------------

// A writable view of the first size bytes of the open file fd (zeros
// written up to size when shorter, so that no store needs space the disk
// lacks), shared with the file: a store into it reaches the
// file through the system's cache as a write would, and stays there when
// the process is killed, without a call per store. NULL where this build
// offers none (Windows) or it cannot be made: the caller writes instead.
void* fd_map_shared(int fd, size_t size);
// Ends a view of fd_map_shared. NULL is ignored.
void fd_unmap(void* view, size_t size);

// ---- Advisory locks --------------------------------------------------------

// Non-blocking write lock over the whole file; fcntl's result.
int fd_lock_write(int fd);
// Holds the open file of the descriptor: a lock no other open of the file,
// in this process or another, can take while it lasts; it ends when the
// descriptor (and its duplicates) closes or the process ends. 0, or -1
// with errno EWOULDBLOCK when another open holds it, or another errno when
// the file system takes no such lock on it (POSIX: an NFS client takes it
// only on a file open for writing, never on a folder).
int fd_hold(int fd);
// fd_hold, and then whether path still names the file open at fd (it may
// have been renamed or removed since it was opened by that name). 0 when
// held and so named; 1 when path names another file or none (the
// descriptor holds a file that is no longer the one asked for: the caller
// closes it and opens path again); -1 when another open holds it (or the
// file cannot be examined).
int fd_hold_at_name(int fd, const char* path);
// 1 when another process holds a write lock on the file, 0 when not, -1 on
// failure.
int file_lock_state(const char* path);

// ---- Names derived from a file's name ---------------------------------------

// The longest bare file name (bytes) a name derived from another file's name
// may have: the file systems' common limit.
enum { FILES_NAME_MAX = 255 };
// Bytes a shortened name ends in: '~' and 16 hexadecimal digits.
enum { FILES_NAME_FIT_TAIL = 17 };

// The bare name as the part of a derived name that may take limit bytes:
// the name itself when it is at most limit bytes long, else its first bytes
// (whole UTF-8 characters) and '~' and the 16 hexadecimal digits of hash64
// (runtime/maps.h) of the whole name, limit bytes at most. The same name and
// limit always give the same text, so a file named so is found again. The
// length, or -1 (buf empty) when it does not fit size bytes or a longer
// name meets a limit below FILES_NAME_FIT_TAIL + 1.
int file_name_fit(const char* name, size_t limit, char* buf, size_t size);

// ---- Temporaries beside a file ----------------------------------------------

// A temporary the library writes beside a file it then renames over that
// file is named "<file>" FILES_TEMP_MARK "<kind>-" and FILES_TEMP_UNIQUE
// letters and digits: a name nothing else makes, so one left by a process
// that was killed is known as the library's own and can be removed. A
// file's name too long for that (and FILES_TEMP_SIDE more bytes that files
// beside the temporary may add, such as "-journal") is shortened in it by
// file_name_fit. Its
// writer holds it (a lock on its open descriptor, which ends with the
// descriptor or the process) for as long as it is written, and a sweep
// removes only a temporary no process holds.
#define FILES_TEMP_MARK ".kestro-"
#define FILES_TEMP_MOVE "move"        // kind of a file move's copy
#define FILES_TEMP_REPLACE "replace"  // kind of file_replace's new file
#define FILES_TEMP_COPY "copy"        // kind of file_copy_into_place's copy
#define FILES_TEMP_OWN "own"          // kind of file_open_regular_rw's file of its own
enum { FILES_TEMP_UNIQUE = 6, FILES_TEMP_SIDE = 8 };

// Creates such a temporary beside path, exclusively and with mode
// FILES_FILE_MODE from its creation, and holds it; its name goes to buf
// (size bytes). The open descriptor, or -1 with errno set (buf empty). The
// caller keeps the descriptor open until the temporary is renamed or
// removed: closing it lets a sweep remove the temporary.
int file_temp_beside(const char* path, const char* kind, char* buf, size_t size);
// The name of the temporary of kind beside path whose unique part is the
// FILES_TEMP_UNIQUE letters at unique, into buf (size bytes): the name
// file_temp_beside gave it. Its length, or -1 with errno set (buf empty).
int file_temp_name(const char* path, const char* kind, const char* unique, char* buf, size_t size);
// Holds the temporary at path when no process holds it and path names a
// regular file: the descriptor that holds it (the caller removes what it
// will, then closes it), or -1.
int file_temp_take(const char* path);
// Removes the temporaries of kind beside target that no process holds
// (left by killed writers). The number removed.
int file_temp_sweep(const char* target, const char* kind);
// Takes each temporary of kind beside target that no process holds (this
// process's other descriptors included): take gets its path and the
// descriptor that holds it, removes what it will and closes the
// descriptor, or keeps it. The sum of take's answers.
int file_temp_take_each(const char* target, const char* kind, int (*take)(const char* path, int fd, void* arg),
                        void* arg);
// When the bare file name begins with the name of a temporary of kind
// beside target (a bare name; NULL: beside any), the length of that
// temporary's name; else 0.
size_t file_temp_beside_length(const char* name, const char* target, const char* kind);

// ---- Temporary file names --------------------------------------------------

// Names "<folder>/<prefix>-<yymmddhhmmss>-XXXXXX.<extension>" (folder NULL:
// "/tmp", prefix NULL: "tmp") with a unique six-character part and creates
// the file empty, owner-only, exclusively. The name's length, or -1 when it
// does not fit size bytes or the file cannot be created (buf then empty).
int temp_file_name(const char* folder, const char* prefix, const char* extension, char* buf, size_t size);
// "<folder>/<prefix>-<yymmddhhmmss>-<random>.<extension>"; creates nothing.
// The length, or -1 when it does not fit size bytes (buf then empty).
int temp_file_name_random(const char* folder, const char* prefix, const char* extension, char* buf, size_t size);

// ---- Names from paths and URLs ---------------------------------------------
// A size of 0 means unbounded: the buffer must then hold the whole input.

// Text after the last '/', cut at the first ';'. 0, or -1 (buf empty) when
// the path is blank, has no '/', or the name does not fit.
int path_file_name(const char* path, char* buf, size_t size);
// Extension of the last segment, cut at '#' or ';'; "html" for an http(s)
// URL without path or extension. 0, or -1 (buf empty).
int url_file_extension(const char* url, char* buf, size_t size);
// url_file_extension into a buffer of at least 256 bytes.
int url_file_extension_any(const char* url, char* buf);
// Last segment cut at '#' ("index.html", or "index" without extension, for
// an http(s) URL without a file name); without_extension drops the last
// '.' and what follows. size is at least 2. 0, or -1.
int url_file_name(const char* url, char* buf, size_t size, int without_extension);
// In place: cut at the first '#', then drop trailing '/'. 0, or -1 (blank).
int path_strip_fragment(char* text);
// The path of a "file:///x" or "file://localhost/x" URL ("/x"); any other
// text unchanged; NULL stays NULL. Nothing is copied.
const char* strip_file_scheme(const char* text);
// A copy of HOME, else of the user's home folder from the password
// database; NULL when neither exists. The caller frees it.
char* home_dir_copy(void);
