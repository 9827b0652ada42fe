
quendro_add_test(tst_launchurl tst_launchurl.cpp)
quendro_add_test(tst_linklabel tst_linklabel.cpp)
