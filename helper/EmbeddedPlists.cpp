// The helper's information and launchd property lists, embedded byte for byte as the ELF
// sections __info_plist and __launchd_plist (where the Mach-O layout has them in __TEXT), so
// installers and tests can read them out of the executable. "R" (SHF_GNU_RETAIN) keeps the
// linker from dropping them although no code refers to them.
#ifndef TESSARY_INFO_PLIST_PATH
#error "TESSARY_INFO_PLIST_PATH must name the Info.plist configured from helper/Info.plist.in"
#endif
#ifndef TESSARY_LAUNCHD_PLIST_PATH
#error "TESSARY_LAUNCHD_PLIST_PATH must name helper/launchd.plist"
#endif

asm(".pushsection __info_plist,\"aR\",@progbits\n"
    ".incbin \"" TESSARY_INFO_PLIST_PATH
    "\"\n"
    ".popsection\n"
    ".pushsection __launchd_plist,\"aR\",@progbits\n"
    ".incbin \"" TESSARY_LAUNCHD_PLIST_PATH
    "\"\n"
    ".popsection\n");
