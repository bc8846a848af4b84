# What the settings table gives at load time, set here because R sources this
# file last, once the table (R/settings_table.R) and every function the
# defaults go on are defined: the native settings' names in call order, and the
# defaults of corvane() and of the thin wrappers (R/settings.R).

native_setting_names <- setting_table$name[setting_table$native]

corvane <- with_setting_defaults(corvane, "layer")
corvane_train <- with_setting_defaults(corvane_train, "written")
corvane_predict <- with_setting_defaults(corvane_predict, "written")
