// The C library's buffered streams over DOS handles: fopen's modes, text-mode translation
// (CR LF reads as LF and Ctrl-Z ends the file, LF is written as CR LF), and the stream on the
// console's standard output. Every byte goes through the handles of dos_files.h.

#include "vpc/dos_streams.h"

#include "vpc/dos_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace vpc {

namespace {

constexpr uint8_t CTRL_Z = 0x1A;
constexpr uint16_t LARGEST_WRITE = 0x8000;

} // namespace

// Holds no data buffer: reads reach the handle one byte at a time, so the handle's position runs
// at most one byte ahead of the reader. The first two fields must stay handle and text, because
// dos_stdout fills them by position.
struct DosFile {
    int handle = -1;
    bool text = true;
    bool append = false;
    // Stays set once a read or write fails, so dos_fclose can still report it.
    bool error = false;
    // Set by end of file, Ctrl-Z or a failed read; reads then return EOF until dos_fseek clears
    // it.
    bool end = false;
    int pushed = -1; // one byte read ahead while looking for the LF of a CR LF pair
};

namespace {

int raw_getc(DosFile* file)
{
    if (file->pushed >= 0) {
        int c = file->pushed;
        file->pushed = -1;
        return c;
    }
    uint8_t byte = 0;
    uint16_t done = 0;
    if (dos_read(file->handle, &byte, 1, done) != 0)
        file->error = true;
    // The unsigned byte keeps 0xFF as 255, distinct from EOF.
    return done == 1 ? byte : EOF;
}

int stream_getc(DosFile* file)
{
    if (file->end)
        return EOF;
    int c = raw_getc(file);
    if (file->text && c == CTRL_Z)
        c = EOF;
    // A CR not followed by LF is returned as it is and the byte after it waits in `pushed`. That
    // byte passes through these same tests on the next call, so CR CR LF reads as CR, then LF.
    if (file->text && c == '\r') {
        int next = raw_getc(file);
        if (next == '\n')
            c = '\n';
        else if (next != EOF)
            file->pushed = next;
    }
    if (c == EOF)
        file->end = true;
    return c;
}

bool stream_write(DosFile* file, const char* data, size_t size)
{
    // Append mode moves to the end before each write, since a read or seek may have moved the
    // handle.
    if (file->append) {
        uint32_t position = 0;
        dos_seek(file->handle, 0, SEEK_FROM_END, position);
    }
    std::string out;
    out.reserve(size + size / 8);
    for (size_t i = 0; i < size; ++i) {
        if (file->text && data[i] == '\n')
            out += '\r';
        out += data[i];
    }
    // DOS counts are 16 bits, so 70000 bytes go out as 32768, 32768 and 4464. A full disk can show
    // as success with a short count, hence the test of `done`.
    for (size_t at = 0; at < out.size();) {
        uint16_t chunk = uint16_t(std::min<size_t>(out.size() - at, LARGEST_WRITE));
        uint16_t done = 0;
        if (dos_write(file->handle, out.data() + at, chunk, done) != 0 || done != chunk) {
            file->error = true;
            return false;
        }
        at += chunk;
    }
    return true;
}

} // namespace

DosFile* dos_fopen(const char* path, const char* mode)
{
    bool plus = std::strchr(mode, '+') != nullptr;
    int handle = -1;
    int error = 0;
    switch (mode[0]) {
    case 'r':
        error = dos_open(path, plus ? OPEN_READ_WRITE : OPEN_READ, handle);
        break;
    case 'w':
        error = dos_create(path, 0, handle);
        break;
    case 'a':
        error = dos_open(path, OPEN_READ_WRITE, handle);
        // Only a missing file is created; any other error fails the open, and an existing file
        // keeps its contents.
        if (error == DOS_ERR_FILE_NOT_FOUND)
            error = dos_create(path, 0, handle);
        break;
    default:
        return nullptr;
    }
    return error ? nullptr : dos_fdopen(handle, mode);
}

DosFile* dos_fdopen(int handle, const char* mode)
{
    DosFile* file = new DosFile;
    file->handle = handle;
    file->text = std::strchr(mode, 'b') == nullptr;
    file->append = mode[0] == 'a';
    return file;
}

// The console device is the Linux terminal or whatever the BBS made of standard output, where
// a line ends in LF alone: this stream passes text through untranslated.
DosFile* dos_stdout()
{
    static DosFile out{STDOUT_HANDLE, false};
    return &out;
}

// Frees the stream even when closing fails. It must not be given the stream of dos_stdout, which
// is static.
int dos_fclose(DosFile* file)
{
    if (!file)
        return EOF;
    int result = (dos_close(file->handle) == 0 && !file->error) ? 0 : EOF;
    delete file;
    return result;
}

// A CR LF pair takes one place in the buffer of a text stream. A last line without LF is still
// returned; null comes only when nothing was read.
char* dos_fgets(char* buffer, int size, DosFile* file)
{
    if (size <= 0)
        return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = stream_getc(file);
        if (c == EOF)
            break;
        buffer[n++] = char(c);
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    return n > 0 ? buffer : nullptr;
}

int dos_fputs(const char* text, DosFile* file)
{
    return stream_write(file, text, std::strlen(text)) ? 0 : EOF;
}

size_t dos_fread(void* buffer, size_t size, size_t count, DosFile* file)
{
    if (size == 0)
        return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t total = size * count, n = 0;
    for (; n < total; ++n) {
        int c = stream_getc(file);
        if (c == EOF)
            break;
        out[n] = uint8_t(c);
    }
    // Only whole items count: 10 bytes read as items of 4 return 2, though all 10 are in the
    // buffer.
    return n / size;
}

size_t dos_fwrite(const void* data, size_t size, size_t count, DosFile* file)
{
    if (size == 0 || count == 0)
        return 0;
    // All or nothing: a failure returns 0 even if earlier chunks were written.
    return stream_write(file, static_cast<const char*>(data), size * count) ? count : 0;
}

int dos_fseek(DosFile* file, long offset, int origin)
{
    uint32_t position = 0;
    // The byte read ahead belongs to the old position and would otherwise be returned first after
    // the seek.
    file->pushed = -1;
    file->end = false;
    return dos_seek(file->handle, int32_t(offset), uint8_t(origin), position) == 0 ? 0 : -1;
}

long dos_ftell(DosFile* file)
{
    uint32_t position = 0;
    if (dos_seek(file->handle, 0, SEEK_FROM_CURRENT, position) != 0)
        return -1;
    // After reading the CR of "A", CR, "B", the handle is at 3 with B held back, so the stream is
    // at 2.
    return long(position) - (file->pushed >= 0 ? 1 : 0);
}

int dos_ferror(DosFile* file)
{
    return file->error ? 1 : 0;
}

int dos_fileno(DosFile* file)
{
    return file->handle;
}

} // namespace vpc
