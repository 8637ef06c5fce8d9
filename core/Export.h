#pragma once
// The one export macro of the run-time libraries loaded with dlopen (libdbpump.so,
// libdepotlink.so, libtaskplan.so). They are built with -fvisibility=hidden; an entry point marked
// QUENDEL_EXPORT keeps its undecorated C name and stays visible, so dlsym finds it by that name.
#define QUENDEL_EXPORT extern "C" __attribute__((visibility("default")))
