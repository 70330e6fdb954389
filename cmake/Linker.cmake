# lld where it is installed: linking the many test programs against the
# static modules takes ld several times as long.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QF_HAVE_LLD)
if(QF_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
