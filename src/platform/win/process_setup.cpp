#include "platform/process_setup.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/win/wide_text.h"

namespace qf {

ProcessArguments::ProcessArguments(int argc, char** argv) {
  // argv holds the arguments in the machine's code page, which cannot hold
  // every letter: the wide command line can.
  int count = 0;
  if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) texts_.push_back(win::utf8(wide[i]));
    ::LocalFree(wide);
  } else {
    texts_.assign(argv, argv + argc);
  }
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

void prepareStdio() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

// Nothing to do: no call waits for a pipe's reader to go. The pipe's state
// (NtQueryInformationFile's FilePipeLocalInformation, whose NamedPipeState
// turns to closing) needs FILE_READ_ATTRIBUTES, which the write-only handles
// a browser gives lack (an anonymous pipe's write end, a named pipe opened
// for writing); and probing with writes of nothing would be a poll, a thread
// waking for as long as the host runs, whose effect on the browser's reader
// (a read of no bytes may be taken for the end) no test here can show. So
// the next reply's write fails instead (232, 109), and the session ends then;
// Firefox ends its host's job anyway when it lets the host go.
void endWhenOutputCloses(int) {}

void reuseMemoryBetweenMessages(std::size_t) {}

}  // namespace qf
