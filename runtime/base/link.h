// Link-time attributes that depend on the object format, not on the system.
#pragma once

// A default that a test program replaces with a definition of its own at link time. Weak where
// the object format resolves a weak definition that stands alone (ELF); GNU ld for PE/COFF (the
// Windows program) resolves none, so there the default is an ordinary definition and no program
// replaces it. A default that another module of the runtime replaces in every program stays
// __attribute__((weak)), which both linkers resolve to that module's definition.
#ifdef __ELF__
#define RT_WEAK __attribute__((weak))
#else
#define RT_WEAK
#endif

// A symbol the assembly stubs reach directly (no GOT): hidden from the dynamic symbol table on ELF;
// on PE/COFF nothing leaves the image unless exported.
#ifdef __ELF__
#define RT_HIDDEN __attribute__((visibility("hidden")))
#else
#define RT_HIDDEN
#endif
