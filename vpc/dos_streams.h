// Buffered streams over DOS handles, as the C library of a DOS compiler has them. In text mode a
// CR LF pair reads as LF and Ctrl-Z ends the file; LF is written as CR LF.
#pragma once

#include <cstddef>

namespace vpc {

struct DosFile;
DosFile* dos_fopen(const char* path, const char* mode);
DosFile* dos_fdopen(int handle, const char* mode); // a stream on a handle already open
DosFile* dos_stdout();                             // the stream on handle 1
int dos_fclose(DosFile* file);
char* dos_fgets(char* buffer, int size, DosFile* file);
int dos_fputs(const char* text, DosFile* file);
size_t dos_fread(void* buffer, size_t size, size_t count, DosFile* file);
size_t dos_fwrite(const void* data, size_t size, size_t count, DosFile* file);
int dos_fseek(DosFile* file, long offset, int origin); // origin 0 start, 1 current, 2 end
long dos_ftell(DosFile* file);
int dos_ferror(DosFile* file);
int dos_fileno(DosFile* file); // the stream's handle

} // namespace vpc
