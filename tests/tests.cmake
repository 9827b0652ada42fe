
quendro_add_test(tst_launchurl tst_launchurl.cpp)
