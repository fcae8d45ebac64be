// A loadable module that is not a driver: it exports neither driver_create nor driver_destroy.
extern "C" int not_a_driver() {
    return 0;
}
