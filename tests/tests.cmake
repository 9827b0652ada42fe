quendro_add_test(tst_profile tst_profile.cpp)
quendro_add_test(tst_decodersetup tst_decodersetup.cpp)
quendro_add_test(tst_conversion tst_conversion.cpp)
quendro_add_test(tst_decoderprocess tst_decoderprocess.cpp)
add_executable(fdlister fixtures/fdlister.c)
target_compile_definitions(tst_decoderprocess PRIVATE QUENDRO_FDLISTER="$<TARGET_FILE:fdlister>")
add_dependencies(tst_decoderprocess fdlister)
quendro_add_test(tst_mainwindow tst_mainwindow.cpp)
quendro_add_test(tst_launchurl tst_launchurl.cpp)
quendro_add_test(tst_linklabel tst_linklabel.cpp)
quendro_add_test(tst_aboutbox tst_aboutbox.cpp)
target_compile_definitions(tst_aboutbox PRIVATE
    QUENDRO_TEST_SITE_ADDRESS="${QUENDRO_SITE_URL}"
    QUENDRO_TEST_PAGE_ADDRESS="${QUENDRO_PAGE_URL}")
