-- Tables of zorv-server. The server never creates or alters a table: run this file once
-- against the server's database before the first start (it can be run again; existing
-- tables are left as they are):
--   mariadb -u <user> -p <database> < schema/zorv.sql
--
-- Conventions:
-- * utf8mb4 throughout. Ids, hashes, paths and stored names compare exactly (utf8mb4_nopad_bin:
--   case and trailing blanks count), so "a.MP4" and "a.mp4" or "x" and "x " stay two names;
--   human text (names, e-mail addresses, descriptions) uses the default collation.
-- * Times are Unix seconds in BIGINT unless the record holds text: createTime of the
--   live-sync records is RFC 3339 text with its zone offset, kept as VARCHAR, not DATETIME,
--   which would drop the offset.
-- * Contents of unbounded size (anchor blobs, scene archives) are LONGBLOB; the server's
--   max_allowed_packet must be raised to the largest one sent (the test server uses 1G).
-- * Every column has a default, so rows written by other tools stay readable.

-- ---------------------------------------------------------------------------------------
-- File store

-- One row per block hash; a second row for the same hash is refused (duplicate entry 1062).
CREATE TABLE IF NOT EXISTS oss_block_meta (
  blockHash VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  blockSize BIGINT NOT NULL DEFAULT 0,
  ossId     VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  PRIMARY KEY (blockHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A file's ordered block list; one list per file hash (one row per place).
CREATE TABLE IF NOT EXISTS oss_file_blocks (
  id         BIGINT NOT NULL AUTO_INCREMENT,
  fileHash   VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  blockIndex BIGINT NOT NULL DEFAULT 0,
  blockHash  VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uk_file_blocks_place (fileHash, blockIndex),
  KEY idx_file_blocks_block (blockHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Metadata of a stored file, one row per file hash.
CREATE TABLE IF NOT EXISTS oss_file_meta (
  fileHash    VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  fileSize    BIGINT NOT NULL DEFAULT 0,
  contentType VARCHAR(255) NOT NULL DEFAULT '',
  creatorId   VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  createTime  BIGINT NOT NULL DEFAULT 0,
  blockCount  BIGINT NOT NULL DEFAULT 0,
  UNIQUE KEY uk_file_meta_hash (fileHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The tree of named files and folders; one entry per path.
CREATE TABLE IF NOT EXISTS biz_file_journal (
  fileId         VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL,
  fileName       VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  filePath       VARCHAR(760) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  pathDepth      BIGINT NOT NULL DEFAULT 0,
  isDirectory    TINYINT(1) NOT NULL DEFAULT 0,
  ownerId        VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  fileExtension  VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  fileCategory   VARCHAR(32) NOT NULL DEFAULT '',
  fileType       VARCHAR(255) NOT NULL DEFAULT '',
  fileHash       VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  createTime     BIGINT NOT NULL DEFAULT 0,
  lastModifyTime BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (fileId),
  UNIQUE KEY uk_journal_path (filePath),
  KEY idx_journal_name (fileName),
  KEY idx_journal_hash (fileHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Tags on journal files (registered; nothing reads or writes them yet).
CREATE TABLE IF NOT EXISTS biz_file_tag (
  id      VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL,
  fileId  VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  fileTag VARCHAR(20) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_file_tag_file (fileId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Transfer progress, one row per file hash (INSERT ... ON DUPLICATE KEY UPDATE).
CREATE TABLE IF NOT EXISTS upd_file_progress (
  fileHash      VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  blocksCount   BIGINT NOT NULL DEFAULT 0,
  finishedCount BIGINT NOT NULL DEFAULT 0,
  progress      FLOAT NOT NULL DEFAULT 0,
  timestamp     BIGINT NOT NULL DEFAULT 0,
  statusFailed  TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (fileHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS dld_file_progress (
  fileHash      VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  blocksCount   BIGINT NOT NULL DEFAULT 0,
  finishedCount BIGINT NOT NULL DEFAULT 0,
  progress      FLOAT NOT NULL DEFAULT 0,
  timestamp     BIGINT NOT NULL DEFAULT 0,
  statusFailed  TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (fileHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------
-- Live synchronisation

-- Apps and rooms come from the cloud side; the server only lists them.
CREATE TABLE IF NOT EXISTS biz_apps (
  appId      INT(11) NOT NULL AUTO_INCREMENT,
  appName    VARCHAR(128) NOT NULL DEFAULT '',
  createTime VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (appId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS sync_app_room (
  roomId   VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  appId    INT(11) NOT NULL DEFAULT 0,
  roomName VARCHAR(128) NOT NULL DEFAULT '',
  PRIMARY KEY (roomId),
  KEY idx_app_room_app (appId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Saved scene archives; archiveContent is the scene's JSON text as bytes.
CREATE TABLE IF NOT EXISTS sync_archives (
  archiveId      VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  archiveName    VARCHAR(128) NOT NULL DEFAULT '',
  archiveType    VARCHAR(32) NOT NULL DEFAULT '',
  archiveContent LONGBLOB NOT NULL DEFAULT '',
  appId          INT(11) NOT NULL DEFAULT 0,
  roomId         VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  createTime     VARCHAR(64) NOT NULL DEFAULT '',
  createTimeEpoc BIGINT NOT NULL DEFAULT 0,
  comment        TEXT NOT NULL DEFAULT '',
  deviceId       VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  PRIMARY KEY (archiveId),
  KEY idx_archives_room (appId, roomId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Named version numbers.
CREATE TABLE IF NOT EXISTS biz_versions (
  id         VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  name       VARCHAR(32) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  versionNum BIGINT NOT NULL DEFAULT 0,
  updateTime BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_versions_name (name, updateTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The one stored anchor blob of an app's room: a second row for the same app and room is
-- refused, so two concurrent first saves cannot leave two rows behind.
CREATE TABLE IF NOT EXISTS sync_anchor (
  appId      INT(11) NOT NULL,
  roomName   VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  fileName   VARCHAR(256) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  file       LONGBLOB NOT NULL DEFAULT '',
  fileSize   BIGINT NOT NULL DEFAULT 0,
  createTime VARCHAR(64) NOT NULL DEFAULT '',
  UNIQUE KEY uk_anchor_room (appId, roomName)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------
-- Content services

CREATE TABLE IF NOT EXISTS biz_lecture_meta (
  lectureId     VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL,
  name          VARCHAR(255) NOT NULL DEFAULT '',
  lecturerId    VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  appId         BIGINT NOT NULL DEFAULT 0,
  description   TEXT NOT NULL DEFAULT '',
  totalDuration BIGINT NOT NULL DEFAULT 0,
  createTime    BIGINT NOT NULL DEFAULT 0,
  clientName    VARCHAR(255) NOT NULL DEFAULT '',
  dyxName       VARCHAR(255) NOT NULL DEFAULT '',
  videoSize     BIGINT NOT NULL DEFAULT 0,
  modelSize     BIGINT NOT NULL DEFAULT 0,
  isPublished   TINYINT(1) NOT NULL DEFAULT 0,
  meta          MEDIUMTEXT NOT NULL DEFAULT '',
  version       BIGINT NOT NULL DEFAULT 0,
  isDeleted     TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (lectureId),
  KEY idx_lecture_created (createTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS biz_lecturer (
  lecturerId VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL,
  name       VARCHAR(128) NOT NULL DEFAULT '',
  gender     VARCHAR(10) NOT NULL DEFAULT '',
  title      VARCHAR(128) NOT NULL DEFAULT '',
  phone      VARCHAR(30) NOT NULL DEFAULT '',
  mobile     VARCHAR(30) NOT NULL DEFAULT '',
  office     VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (lecturerId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Lecture submissions and their recorded parts (video and model files named by their
-- paths on the server machine).
CREATE TABLE IF NOT EXISTS lecture_submit_local (
  contentId   VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  lectureName VARCHAR(255) NOT NULL DEFAULT '',
  lecturerId  VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  dyxName     VARCHAR(128) NOT NULL DEFAULT '',
  appId       BIGINT NOT NULL DEFAULT 0,
  clientName  VARCHAR(128) NOT NULL DEFAULT '',
  status      VARCHAR(20) NOT NULL DEFAULT '',
  lastTryTime BIGINT NOT NULL DEFAULT 0,
  priority    BIGINT NOT NULL DEFAULT 0,
  errorCount  BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (contentId),
  KEY idx_submit_status (status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS lecture_content_local (
  contentId   VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  videoName   VARCHAR(1024) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  modelName   VARCHAR(1024) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  duration    BIGINT NOT NULL DEFAULT 0,
  modelOffset BIGINT NOT NULL DEFAULT 0,
  `index`     BIGINT NOT NULL DEFAULT 0,
  KEY idx_content_submission (contentId, `index`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Users mirrored from the cloud; password is the bcrypt hash.
CREATE TABLE IF NOT EXISTS auth_user (
  id                 BIGINT NOT NULL,
  name               VARCHAR(128) NOT NULL DEFAULT '',
  password           VARCHAR(256) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  email              VARCHAR(128) NOT NULL DEFAULT '',
  phone              VARCHAR(32) NOT NULL DEFAULT '',
  createTime         VARCHAR(64) NOT NULL DEFAULT '',
  description        TEXT NOT NULL DEFAULT '',
  needUpdatePassword TINYINT(1) NOT NULL DEFAULT 0,
  enabled            TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_user_email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Shared images and videos. Looked up by content hash so that content is stored once; not
-- unique, since two first uploads of one content at the same moment may both add a row and
-- neither must fail.
CREATE TABLE IF NOT EXISTS biz_file_share (
  fileId          VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL,
  fileName        VARCHAR(512) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  appId           BIGINT NOT NULL DEFAULT 0,
  fileHash        VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  fileType        VARCHAR(16) NOT NULL DEFAULT '',
  ossId           VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  tags            TEXT NOT NULL DEFAULT '',
  uploaded        BIGINT NOT NULL DEFAULT 0,
  totalRetryTimes BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (fileId),
  KEY idx_share_hash (fileHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Lecture screenshots and thumbnails; each distinct content's blob once.
CREATE TABLE IF NOT EXISTS srv_picture (
  picId        VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  picName      VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  picExt       VARCHAR(32) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  picMime      VARCHAR(64) NOT NULL DEFAULT '',
  picHash      VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  lastModified BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (picId),
  KEY idx_picture_name (picName),
  KEY idx_picture_hash (picHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS srv_picture_store (
  picHash VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL,
  ossId   VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  PRIMARY KEY (picHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------
-- Device management

-- Managed devices; password holds the stored form (URL-safe Base64 without padding).
CREATE TABLE IF NOT EXISTS biz_device (
  id         BIGINT NOT NULL AUTO_INCREMENT,
  ip         VARCHAR(60) NOT NULL DEFAULT '',
  deviceName VARCHAR(255) NOT NULL DEFAULT '',
  username   VARCHAR(255) NOT NULL DEFAULT '',
  password   VARCHAR(512) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  status     VARCHAR(10) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_device_ip (ip)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The app-package catalogue; meta is the entry's JSON text at upload.
CREATE TABLE IF NOT EXISTS biz_device_app (
  appId       BIGINT NOT NULL AUTO_INCREMENT,
  appName     VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  gzipName    VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  packageName VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  version     VARCHAR(128) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  createTime  BIGINT NOT NULL DEFAULT 0,
  meta        MEDIUMTEXT NOT NULL DEFAULT '',
  PRIMARY KEY (appId),
  KEY idx_device_app_name (appName)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Device portal keys pinned on first use: "sha256//" and the Base64 SHA-256 of the portal's
-- public key, one per device address; the first writer of an address wins.
CREATE TABLE IF NOT EXISTS biz_device_pin (
  ip  VARCHAR(60) NOT NULL,
  pin VARCHAR(100) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  PRIMARY KEY (ip)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
