include $(sort $(wildcard $(BR2_EXTERNAL_FBMIRROR_PATH)/*/*.mk))
