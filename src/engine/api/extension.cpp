// extension.cpp: loading extensions from shared libraries. An extension gets the table of
// interface functions below, so it needs no link against the library; its handle stays
// open until the connection closes (its functions and modules may be called until then).
#include <dlfcn.h>

#include <string>

#include "api/connection.h"
#include "api/statement.h"
#include "ostrel3.h"

namespace {

// The entries are matched by position, so their order must be that of the members of
// ostrel3_api_routines. The table lives as long as the process, so an extension may keep its
// address.
const ostrel3_api_routines kApiRoutines = {
    ostrel3_create_function, ostrel3_create_module, ostrel3_declare_vtab,
    ostrel3_result_text,     ostrel3_result_int64,  ostrel3_result_double,
    ostrel3_result_null,     ostrel3_result_blob,   ostrel3_result_error,
    ostrel3_value_type,      ostrel3_value_text,    ostrel3_value_int64,
    ostrel3_value_double,    ostrel3_value_bytes,   ostrel3_value_blob,
    ostrel3_malloc,          ostrel3_free,          ostrel3_mprintf,
    ostrel3_user_data,       ostrel3_exec,
};

using EntryPoint = int (*)(ostrel3_conn*, char**, const ostrel3_api_routines*);

// RTLD_NOW resolves the library's functions at load, so a missing one fails here and not in the
// middle of a later call; RTLD_LOCAL keeps its symbols from being used by libraries loaded after
// it.
void* openLibrary(ostrel3_vfs* vfs, const char* file) {
  if (vfs && vfs->xDlOpen) return vfs->xDlOpen(vfs, file);
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

// Must be called right after the failed open: dlerror describes the latest failure and then
// forgets it. xDlError is told of one byte less than the buffer has, and the last byte is zeroed,
// so buf is always terminated.
std::string libraryError(ostrel3_vfs* vfs) {
  if (vfs && vfs->xDlOpen && vfs->xDlError) {
    char buf[512] = {0};
    vfs->xDlError(vfs, int(sizeof buf) - 1, buf);
    buf[sizeof buf - 1] = 0;
    return buf;
  }
  const char* e = dlerror();
  return e ? e : "unable to open shared library";
}

void* findSymbol(ostrel3_vfs* vfs, void* handle, const char* name) {
  if (vfs && vfs->xDlOpen && vfs->xDlSym) {
    return reinterpret_cast<void*>(vfs->xDlSym(vfs, handle, name));
  }
  return dlsym(handle, name);
}

void closeLibrary(ostrel3_vfs* vfs, void* handle) {
  if (vfs && vfs->xDlOpen && vfs->xDlClose) {
    vfs->xDlClose(vfs, handle);
  } else {
    dlclose(handle);
  }
}

// Reports one failure in three ways: a copy of the text for the caller to free, the connection's
// error state, and the primary code as the return value.
int fail(ostrel3_conn* db, int code, const std::string& msg, char** pzErrMsg) {
  if (pzErrMsg) *pzErrMsg = ostrel3_mprintf("%s", msg.c_str());
  return ostrel::setError(db, ostrel::Status(code, msg)) & 0xff;
}

}  // namespace

extern "C" {

int ostrel3_enable_load_extension(ostrel3_conn* db, int onoff) {
  if (!db) return OSTREL_RC_MISUSE;
  db->loadExtensionEnabled = onoff != 0;
  return OSTREL_RC_OK;
}

int ostrel3_load_extension(ostrel3_conn* db, const char* zFile, const char* zProc,
                           char** pzErrMsg) {
  if (pzErrMsg) *pzErrMsg = nullptr;
  if (!db) return OSTREL_RC_MISUSE;
  try {
    if (!db->loadExtensionEnabled) return fail(db, OSTREL_RC_ERROR, "not authorized", pzErrMsg);
    if (!zFile || !*zFile) {
      return fail(db, OSTREL_RC_ERROR, "no shared library named", pzErrMsg);
    }
    ostrel3_vfs* vfs = db->vfs;
    void* handle = openLibrary(vfs, zFile);
    std::string err;
    if (!handle) {
      // Taken before the second try, whose failure would replace the message; the caller then
      // reads about the name it gave, without the added suffix.
      err = libraryError(vfs);
      // "name" also finds "name.so".
      std::string withSuffix = std::string(zFile) + ".so";
      handle = openLibrary(vfs, withSuffix.c_str());
      if (!handle) return fail(db, OSTREL_RC_ERROR, err, pzErrMsg);
    }
    const char* proc = zProc && *zProc ? zProc : "ostrel3_extension_init";
    auto entry = reinterpret_cast<EntryPoint>(findSymbol(vfs, handle, proc));
    if (!entry) {
      // The entry point has not run, so nothing was registered through kApiRoutines and the
      // library can be closed at once.
      closeLibrary(vfs, handle);
      return fail(db, OSTREL_RC_ERROR,
                  std::string("no entry point [") + proc + "] in shared library [" + zFile + "]",
                  pzErrMsg);
    }
    char* zErr = nullptr;
    int rc = entry(db, &zErr, &kApiRoutines);
    if (rc != OSTREL_RC_OK) {
      // Copied before zErr is freed. An extension must allocate this message with the table's
      // malloc or mprintf, since ostrel3_free releases it.
      std::string msg = zErr ? zErr : std::string("error during initialization of ") + zFile;
      ostrel3_free(zErr);
      // The library stays loaded until the connection closes: the entry point may have
      // registered functions or modules before it failed.
      db->loadedLibraries.push_back(handle);
      return fail(db, OSTREL_RC_ERROR, msg, pzErrMsg);
    }
    ostrel3_free(zErr);
    db->loadedLibraries.push_back(handle);
    return OSTREL_RC_OK;
  } catch (...) {
    // Passes no pzErrMsg, so that no message has to be allocated when memory has run out.
    return fail(db, OSTREL_RC_NOMEM, "out of memory", nullptr);
  }
}

}  // extern "C"
