-- Vetrik database schema (MySQL / MariaDB).
--
-- Times are 19-character texts (year-month-day hour:minute:second, local time).
-- Ids, role names, user names and tags compare byte for byte (utf8mb4_bin).
-- Text columns not written by an insert stay NULL, which reads as empty text.

CREATE TABLE IF NOT EXISTS request_template_group (
  id            VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  name          VARCHAR(255) NULL,
  description   TEXT NULL,
  manage_role   VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_by    VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_time  VARCHAR(19) NULL,
  updated_by    VARCHAR(255) COLLATE utf8mb4_bin NULL,
  updated_time  VARCHAR(19) NULL,
  del_flag      BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS request_template (
  id             VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  `group`        VARCHAR(255) COLLATE utf8mb4_bin NULL,
  name           VARCHAR(255) NULL,
  description    TEXT NULL,
  form_template  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  tags           VARCHAR(255) COLLATE utf8mb4_bin NULL,
  status         VARCHAR(32) NOT NULL DEFAULT 'created',
  record_id      VARCHAR(255) COLLATE utf8mb4_bin NULL,
  version        VARCHAR(64) NULL,
  confirm_time   VARCHAR(19) NULL,
  package_name   VARCHAR(255) NULL,
  entity_name    VARCHAR(255) NULL,
  proc_def_key   VARCHAR(255) COLLATE utf8mb4_bin NULL,
  proc_def_id    VARCHAR(255) COLLATE utf8mb4_bin NULL,
  proc_def_name  VARCHAR(255) NULL,
  created_by     VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_time   VARCHAR(19) NULL,
  updated_by     VARCHAR(255) COLLATE utf8mb4_bin NULL,
  updated_time   VARCHAR(19) NULL,
  entity_attrs   LONGTEXT NULL,
  expire_day     BIGINT NOT NULL DEFAULT 0,
  handler        VARCHAR(255) COLLATE utf8mb4_bin NULL,
  del_flag       BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_request_template_group (`group`),
  KEY idx_request_template_record (record_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS request_template_role (
  id                VARCHAR(766) COLLATE utf8mb4_bin NOT NULL,
  request_template  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  `role`            VARCHAR(255) COLLATE utf8mb4_bin NULL,
  role_type         VARCHAR(32) NULL,
  PRIMARY KEY (id),
  KEY idx_request_template_role_template (request_template),
  KEY idx_request_template_role_role (role_type, `role`, request_template)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS form_template (
  id            VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  name          VARCHAR(255) NULL,
  description   TEXT NULL,
  created_by    VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_time  VARCHAR(19) NULL,
  updated_by    VARCHAR(255) COLLATE utf8mb4_bin NULL,
  updated_time  VARCHAR(19) NULL,
  del_flag      BIGINT NOT NULL DEFAULT 0,
  `role`        VARCHAR(255) COLLATE utf8mb4_bin NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS form_item_template (
  id                  VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  name                VARCHAR(255) NULL,
  description         TEXT NULL,
  item_group          VARCHAR(255) NULL,
  item_group_name     VARCHAR(255) NULL,
  form_template       VARCHAR(255) COLLATE utf8mb4_bin NULL,
  default_value       TEXT NULL,
  sort                BIGINT NOT NULL DEFAULT 0,
  package_name        VARCHAR(255) NULL,
  entity              VARCHAR(255) NULL,
  attr_def_id         VARCHAR(255) COLLATE utf8mb4_bin NULL,
  attr_def_name       VARCHAR(255) NULL,
  attr_def_data_type  VARCHAR(255) NULL,
  element_type        VARCHAR(255) NULL,
  title               VARCHAR(255) NULL,
  width               BIGINT NOT NULL DEFAULT 0,
  ref_package_name    VARCHAR(255) NULL,
  ref_entity          VARCHAR(255) NULL,
  data_options        TEXT NULL,
  required            VARCHAR(16) NULL,
  regular             TEXT NULL,
  is_edit             VARCHAR(16) NULL,
  is_view             VARCHAR(16) NULL,
  is_output           VARCHAR(16) NULL,
  in_display_name     VARCHAR(16) NULL,
  is_ref_inside       VARCHAR(16) NULL,
  multiple            VARCHAR(16) NULL,
  PRIMARY KEY (id),
  KEY idx_form_item_template_form (form_template)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS task_template (
  id                VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  name              VARCHAR(255) NULL,
  description       TEXT NULL,
  form_template     VARCHAR(255) COLLATE utf8mb4_bin NULL,
  request_template  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  node_id           VARCHAR(255) COLLATE utf8mb4_bin NULL,
  node_def_id       VARCHAR(255) COLLATE utf8mb4_bin NULL,
  node_name         VARCHAR(255) NULL,
  expire_day        BIGINT NOT NULL DEFAULT 0,
  handler           VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_by        VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_time      VARCHAR(19) NULL,
  updated_by        VARCHAR(255) COLLATE utf8mb4_bin NULL,
  updated_time      VARCHAR(19) NULL,
  del_flag          BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_task_template_request_template (request_template)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS task_template_role (
  id             VARCHAR(766) COLLATE utf8mb4_bin NOT NULL,
  task_template  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  `role`         VARCHAR(255) COLLATE utf8mb4_bin NULL,
  role_type      VARCHAR(32) NULL,
  PRIMARY KEY (id),
  KEY idx_task_template_role_template (task_template),
  KEY idx_task_template_role_role (role_type, `role`, task_template)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `role` (
  id            VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  display_name  VARCHAR(255) NULL,
  updated_time  VARCHAR(19) NULL,
  core_id       VARCHAR(255) COLLATE utf8mb4_bin NULL,
  email         VARCHAR(255) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS request (
  id                 VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  name               VARCHAR(255) NULL,
  form               VARCHAR(255) COLLATE utf8mb4_bin NULL,
  request_template   VARCHAR(255) COLLATE utf8mb4_bin NULL,
  proc_instance_id   VARCHAR(255) COLLATE utf8mb4_bin NULL,
  proc_instance_key  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  reporter           VARCHAR(255) COLLATE utf8mb4_bin NULL,
  handler            VARCHAR(255) COLLATE utf8mb4_bin NULL,
  report_time        VARCHAR(19) NULL,
  emergency          BIGINT NOT NULL DEFAULT 0,
  report_role        TEXT COLLATE utf8mb4_bin NULL,
  status             VARCHAR(255) NULL,
  cache              LONGTEXT NULL,
  bind_cache         LONGTEXT NULL,
  result             TEXT NULL,
  expire_time        VARCHAR(19) NULL,
  expect_time        VARCHAR(255) NULL,
  confirm_time       VARCHAR(19) NULL,
  -- Held while a start of the request calls the platform core: time stamp and id;
  -- " unknown" after them when the call got no answer (held until the lease ends).
  start_claim        VARCHAR(64) COLLATE utf8mb4_bin NULL,
  created_by         VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_time       VARCHAR(19) NULL,
  updated_by         VARCHAR(255) COLLATE utf8mb4_bin NULL,
  updated_time       VARCHAR(19) NULL,
  del_flag           BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_request_request_template (request_template),
  KEY idx_request_proc_instance (proc_instance_id),
  -- The request list: the requests of the caller's templates and his own
  -- requests of other templates are counted, and their page's ids read, on
  -- the third and the first index alone; the second, walked in creation
  -- order (the id after the time, as the list orders them), serves pages of
  -- most of the rows without reading a row.
  KEY idx_request_list (del_flag, created_by, request_template, created_time),
  KEY idx_request_created (del_flag, created_time, id, request_template),
  KEY idx_request_template_list (del_flag, request_template, created_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS form (
  id             VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  -- the request's name and "__form", or "form_" and the task's name
  name           VARCHAR(261) NULL,
  description    TEXT NULL,
  form_template  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_by     VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_time   VARCHAR(19) NULL,
  updated_by     VARCHAR(255) COLLATE utf8mb4_bin NULL,
  updated_time   VARCHAR(19) NULL,
  del_flag       BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS form_item (
  id                  VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  form                VARCHAR(255) COLLATE utf8mb4_bin NULL,
  form_item_template  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  name                VARCHAR(255) NULL,
  value               LONGTEXT NULL,
  item_group          VARCHAR(255) NULL,
  row_data_id         VARCHAR(255) COLLATE utf8mb4_bin NULL,
  PRIMARY KEY (id),
  KEY idx_form_item_form (form)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS operation_log (
  id         VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  request    VARCHAR(255) COLLATE utf8mb4_bin NULL,
  task       VARCHAR(255) COLLATE utf8mb4_bin NULL,
  operation  VARCHAR(255) NULL,
  operator   VARCHAR(255) COLLATE utf8mb4_bin NULL,
  op_time    VARCHAR(19) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS attach_file (
  id              VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  name            VARCHAR(1024) COLLATE utf8mb4_bin NULL,
  s3_bucket_name  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  s3_key_name     VARCHAR(2048) COLLATE utf8mb4_bin NULL,
  del_flag        BIGINT NOT NULL DEFAULT 0,
  request         VARCHAR(255) COLLATE utf8mb4_bin NULL,
  task            VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_by      VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_time    VARCHAR(19) NULL,
  updated_by      VARCHAR(255) COLLATE utf8mb4_bin NULL,
  updated_time    VARCHAR(19) NULL,
  PRIMARY KEY (id),
  KEY idx_attach_file_request (request),
  KEY idx_attach_file_task (task)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS task (
  id                   VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  name                 VARCHAR(255) NULL,
  description          TEXT NULL,
  form                 VARCHAR(255) COLLATE utf8mb4_bin NULL,
  attach_file          VARCHAR(255) COLLATE utf8mb4_bin NULL,
  status               VARCHAR(32) NULL,
  version              VARCHAR(64) NULL,
  request              VARCHAR(255) COLLATE utf8mb4_bin NULL,
  parent               VARCHAR(255) COLLATE utf8mb4_bin NULL,
  task_template        VARCHAR(255) COLLATE utf8mb4_bin NULL,
  package_name         VARCHAR(255) NULL,
  entity_name          VARCHAR(255) NULL,
  proc_def_id          VARCHAR(255) COLLATE utf8mb4_bin NULL,
  proc_def_key         VARCHAR(255) COLLATE utf8mb4_bin NULL,
  proc_def_name        VARCHAR(255) NULL,
  node_def_id          VARCHAR(255) COLLATE utf8mb4_bin NULL,
  node_name            VARCHAR(255) NULL,
  callback_url         VARCHAR(2048) COLLATE utf8mb4_bin NULL,
  callback_parameter   TEXT COLLATE utf8mb4_bin NULL,
  callback_data        LONGTEXT NULL,
  -- Held while an approval of the task calls the platform core back: time stamp and id;
  -- " unknown" after them when the callback got no answer (held until the lease ends);
  -- "accepted " before them when the core took it but the task could not be set done.
  approve_claim        VARCHAR(64) COLLATE utf8mb4_bin NULL,
  emergency            BIGINT NOT NULL DEFAULT 0,
  result               TEXT NULL,
  cache                LONGTEXT NULL,
  callback_request_id  VARCHAR(255) COLLATE utf8mb4_bin NULL,
  reporter             VARCHAR(255) COLLATE utf8mb4_bin NULL,
  report_time          VARCHAR(19) NULL,
  report_role          TEXT COLLATE utf8mb4_bin NULL,
  handler              VARCHAR(255) COLLATE utf8mb4_bin NULL,
  next_option          TEXT NULL,
  chose_option         TEXT NULL,
  created_by           VARCHAR(255) COLLATE utf8mb4_bin NULL,
  created_time         VARCHAR(19) NULL,
  updated_by           VARCHAR(255) COLLATE utf8mb4_bin NULL,
  updated_time         VARCHAR(19) NULL,
  del_flag             VARCHAR(16) NOT NULL DEFAULT '0',
  expire_time          VARCHAR(19) NULL,
  notify_count         BIGINT NOT NULL DEFAULT 0,
  -- Until when the expiry notice job's claim on the task holds; NULL once the
  -- notice is sent.
  notify_lease         VARCHAR(19) NULL,
  PRIMARY KEY (id),
  KEY idx_task_request (request),
  KEY idx_task_task_template (task_template),
  KEY idx_task_status (status),
  -- The task list: the tasks of the caller's task templates are counted, and
  -- their page's ids read, on the first index alone; the second, walked in
  -- creation order (the id after the time, as the list orders them), serves
  -- pages of most of the rows without reading a row.
  KEY idx_task_list (task_template, del_flag, created_time),
  KEY idx_task_created (del_flag, created_time, id, task_template)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
