// Preloaded into the binary (LD_PRELOAD) to make one allocation of the
// process fail, the way the allocation sweep tries every one in turn. It
// counts the calls of malloc, calloc and realloc from the first on, the
// dynamic loader's and the libraries' included, and the N-th returns NULL
// with errno ENOMEM; every other call goes to the C library.
//
// Set in the environment:
//   SCRAP_FAIL_ALLOCATION=N       the call to fail, counted from 1 (none when
//                                 unset or 0)
//   SCRAP_ALLOCATION_REPORT=PATH  a file that gets "failed N OBJECT" when the
//                                 call fails and "calls N" at a normal exit
// OBJECT is the first of libssl and libcrypto on the failing call's stack,
// else the file of its caller's code: the TLS library allocates through the
// program's functions, and reaches the C library's through fopen and others.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);

// The settings are read from /proc/self/environ on the first call: the loader
// allocates before the C library has set up getenv's view.
enum { kEnvironSize = 1 << 16, kPathSize = 4096 };

static unsigned long gCalls;
static unsigned long gFailAt;
static char gReportPath[kPathSize];
static int gConfigured;

static void copySetting(const char* entry, const char* name, char* into, size_t room) {
  size_t n = strlen(name);
  if (strncmp(entry, name, n) != 0 || entry[n] != '=') return;
  size_t length = strnlen(entry + n + 1, room - 1);
  memcpy(into, entry + n + 1, length);
  into[length] = '\0';
}

static void configure(void) {
  gConfigured = 1;
  int saved = errno;
  static char text[kEnvironSize];
  int fd = open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  size_t used = 0;
  if (fd >= 0) {
    ssize_t got;
    while (used < sizeof text - 1 && (got = read(fd, text + used, sizeof text - 1 - used)) > 0) {
      used += (size_t)got;
    }
    close(fd);
  }
  text[used] = '\0';
  char failAt[32] = "";
  for (size_t at = 0; at < used; at += strlen(text + at) + 1) {
    copySetting(text + at, "SCRAP_FAIL_ALLOCATION", failAt, sizeof failAt);
    copySetting(text + at, "SCRAP_ALLOCATION_REPORT", gReportPath, sizeof gReportPath);
  }
  for (const char* digit = failAt; *digit >= '0' && *digit <= '9'; ++digit) {
    gFailAt = gFailAt * 10 + (unsigned long)(*digit - '0');
  }
  errno = saved;
}

static void appendNumber(char* line, size_t* used, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) line[(*used)++] = digits[--n];
}

static void report(const char* what, unsigned long number, const char* object) {
  if (gReportPath[0] == '\0') return;
  int saved = errno;
  char line[kPathSize + 64];
  size_t used = 0;
  size_t length = strlen(what);
  memcpy(line, what, length);
  used += length;
  line[used++] = ' ';
  appendNumber(line, &used, number);
  if (object != NULL) {
    line[used++] = ' ';
    length = strnlen(object, kPathSize);
    memcpy(line + used, object, length);
    used += length;
  }
  line[used++] = '\n';
  int fd = open(gReportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t written = write(fd, line, used);
    (void)written;
    close(fd);
  }
  errno = saved;
}

static const char* objectOf(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == NULL || info.dli_fname[0] == '\0') {
    return NULL;
  }
  return info.dli_fname;
}

static int isTlsLibrary(const char* object) {
  const char* name = strrchr(object, '/');
  name = name != NULL ? name + 1 : object;
  return strncmp(name, "libssl", 6) == 0 || strncmp(name, "libcrypto", 9) == 0;
}

static _Unwind_Reason_Code findTlsLibrary(struct _Unwind_Context* context, void* found) {
  const char* object = objectOf((const void*)_Unwind_GetIP(context));
  if (object == NULL || !isTlsLibrary(object)) return _URC_NO_REASON;
  *(const char**)found = object;
  return _URC_END_OF_STACK;
}

// Whether this call is the one to fail; tells the report where it came from.
// Only the failing call walks the stack, once in a run.
static int failsNow(const void* caller) {
  if (!gConfigured) configure();
  unsigned long call = __atomic_add_fetch(&gCalls, 1, __ATOMIC_RELAXED);
  if (call != gFailAt) return 0;
  const char* object = NULL;
  _Unwind_Backtrace(findTlsLibrary, &object);
  if (object == NULL) object = objectOf(caller);
  report("failed", call, object != NULL ? object : "?");
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) {
  if (failsNow(__builtin_return_address(0))) return NULL;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (failsNow(__builtin_return_address(0))) return NULL;
  return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  if (failsNow(__builtin_return_address(0))) return NULL;
  return __libc_realloc(old, size);
}

__attribute__((destructor)) static void reportCalls(void) {
  report("calls", gCalls, NULL);
}
