-- UART transmitter, 8 data bits, no parity, one stop bit; bytes wait in a sync_fifo (package
-- fifo) until the line is free.
library ieee;
use ieee.std_logic_1164.all;

entity uart_tx is
  generic (
    CLKS_PER_BIT : positive := 868  -- 100 MHz at 115200 baud
  );
  port (
    clk     : in  std_logic;
    rst     : in  std_logic;
    wr_en   : in  std_logic;
    wr_data : in  std_logic_vector(7 downto 0);
    full    : out std_logic;
    tx      : out std_logic
  );
end entity;

architecture rtl of uart_tx is
  signal rd_en     : std_logic := '0';
  signal rd_data   : std_logic_vector(7 downto 0);
  signal empty     : std_logic;
  signal shifter   : std_logic_vector(9 downto 0) := (others => '1');
  signal bits_left : natural range 0 to 10 := 0;
  signal tick      : natural range 0 to CLKS_PER_BIT - 1 := 0;
begin
  buf : entity work.sync_fifo
    generic map (WIDTH => 8, DEPTH => 16)
    port map (clk => clk, rst => rst, wr_en => wr_en, wr_data => wr_data,
              rd_en => rd_en, rd_data => rd_data, empty => empty, full => full);

  tx <= shifter(0);

  process (clk)
  begin
    if rising_edge(clk) then
      rd_en <= '0';
      if rst = '1' then
        shifter   <= (others => '1');
        bits_left <= 0;
        tick      <= 0;
      elsif bits_left = 0 then
        if empty = '0' then
          shifter   <= '1' & rd_data & '0';  -- stop bit, data (LSB first), start bit
          bits_left <= 10;
          tick      <= 0;
          rd_en     <= '1';
        end if;
      elsif tick = CLKS_PER_BIT - 1 then
        tick      <= 0;
        shifter   <= '1' & shifter(9 downto 1);
        bits_left <= bits_left - 1;
      else
        tick <= tick + 1;
      end if;
    end if;
  end process;
end architecture;
