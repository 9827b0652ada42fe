quendro_add_test(tst_profile tst_profile.cpp)
quendro_add_test(tst_faults tst_faults.cpp)
quendro_add_test(tst_badinput tst_badinput.cpp)
