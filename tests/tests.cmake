quendro_add_test(tst_profile tst_profile.cpp)
